// ReadLogDirectory: the token tool's folder from its registry entry plus
// "\log", and an empty directory whenever that cannot be formed.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "support/log.h"
#include "support/startup.h"

namespace {
constexpr char kToolKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Tollex.exe";

class ReadLogDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kToolKey, 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS)
        << "the tool's key must be absent when the test starts";
  }
  void TearDown() override {
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kToolKey);
    vel::LogDirectory[0] = '\0';
  }

  // Registers the tool with this default value; the terminator is stored only
  // when asked for.
  static void RegisterTool(const std::string& value, bool terminated) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kToolKey, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD size = static_cast<DWORD>(value.size() + (terminated ? 1 : 0));
    EXPECT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value.c_str()), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  static std::string Read() {
    std::memset(vel::LogDirectory, 0, sizeof vel::LogDirectory);
    EXPECT_EQ(vel::ReadLogDirectory(), 0);
    return vel::LogDirectory;
  }
};

TEST_F(ReadLogDirectoryTest, IsEmptyWithoutTheToolsKey) { EXPECT_EQ(Read(), ""); }

TEST_F(ReadLogDirectoryTest, ReplacesTheToolsFileNameByTheLogFolder) {
  struct Case {
    std::string value;
    bool terminated;
    std::string directory;
  };
  // 255 characters plus "\log" fill the 259 the directory holds.
  const std::string longest(255, 'f');
  const Case cases[] = {
      {"C:\\Program Files\\Tollex\\Tollex.exe", true, "C:\\Program Files\\Tollex\\log"},
      {"C:\\Tools\\Tollex.exe", false, "C:\\Tools\\log"},
      {"Tollex.exe", true, "Tollex.exe\\log"},
      {longest, true, longest + "\\log"},
      // No tool path, no room left for "\log", or a value longer than the buffer: no log.
      {"", true, ""},
      {longest + "g", true, ""},
      {"C:\\" + longest + "\\Tollex.exe", true, ""},
  };
  for (const Case& c : cases) {
    RegisterTool(c.value, c.terminated);
    EXPECT_EQ(Read(), c.directory) << c.value;
  }
}
}  // namespace
