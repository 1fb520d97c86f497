// ReadLogDirectory: the bank tool's folder from its registry entry plus
// "\log"; without that entry the LogFolder setting, expanded when it is
// REG_EXPAND_SZ; an empty directory whenever neither gives one.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "support/log.h"
#include "support/log_folder.h"
#include "support/startup.h"

namespace {
using vel::kBankToolKey;
using vel::kLogFolderValue;
using vel::kSettingsKey;

class ReadLogDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HKEY key = nullptr;
    ASSERT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBankToolKey, 0, KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS)
        << "the tool's key must be absent when the test starts";
    ASSERT_NE(RegGetValueA(HKEY_LOCAL_MACHINE, kSettingsKey, kLogFolderValue, RRF_RT_ANY, nullptr,
                           nullptr, nullptr),
              ERROR_SUCCESS)
        << "LogFolder must be absent when the test starts";
  }
  void TearDown() override {
    for (const REGSAM view : {REGSAM{0}, REGSAM{KEY_WOW64_32KEY}}) {
      RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kBankToolKey, view, 0);
      HKEY key = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_SET_VALUE | view, &key) ==
          ERROR_SUCCESS) {
        RegDeleteValueA(key, kLogFolderValue);
        RegCloseKey(key);
      }
    }
    vel::LogDirectory[0] = '\0';
  }

  // In the program's own registry view, or in the one given.
  static void SetLogFolder(const std::string& value, DWORD type, REGSAM view = 0) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                              KEY_SET_VALUE | view, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, kLogFolderValue, 0, type,
                             reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Registers the tool with this default value; the terminator is stored only
  // when asked for.
  static void RegisterTool(const std::string& value, bool terminated, REGSAM view = 0) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kBankToolKey, 0, nullptr, 0,
                              KEY_SET_VALUE | view, nullptr, &key, nullptr),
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

TEST_F(ReadLogDirectoryTest, TakesTheLogFolderSettingWhenTheToolsKeyIsAbsent) {
  char temp[MAX_PATH] = {};
  ASSERT_NE(GetEnvironmentVariableA("TEMP", temp, sizeof temp), 0u);
  const std::string longest(259, 'f');
  struct Case {
    std::string value;
    DWORD type;
    std::string directory;
  };
  const Case cases[] = {
      {"C:\\Support\\velcsp", REG_SZ, "C:\\Support\\velcsp"},
      {"%TEMP%\\velcsp-log", REG_EXPAND_SZ, std::string(temp) + "\\velcsp-log"},
      {"%TEMP%\\velcsp-log", REG_SZ, "%TEMP%\\velcsp-log"},
      {longest, REG_SZ, longest},
      {"", REG_SZ, ""},
      {longest + "f", REG_SZ, ""},
      {"%TEMP%\\" + std::string(250, 'f'), REG_EXPAND_SZ, ""},
      {"C:\\Support", REG_MULTI_SZ, ""},
  };
  for (const Case& c : cases) {
    SetLogFolder(c.value, c.type);
    EXPECT_EQ(Read(), c.directory) << c.value;
  }
  // The bank's tool, once it is there, keeps its own folder.
  SetLogFolder("C:\\Support\\velcsp", REG_SZ);
  RegisterTool("C:\\Tools\\Tollex.exe", true);
  EXPECT_EQ(Read(), "C:\\Tools\\log");
  // Its key without a usable value: nothing is logged.
  RegisterTool("", true);
  EXPECT_EQ(Read(), "");
}

// The installer and the tool keep the settings in the 32-bit view, for both
// builds: the 32-bit module reads its own view, which that is; the 64-bit one
// reads there what its own view lacks, and takes its own view first.
TEST_F(ReadLogDirectoryTest, FindsTheSettingsOfThe32BitView) {
  SetLogFolder("C:\\Support\\velcsp", REG_SZ, KEY_WOW64_32KEY);
  EXPECT_EQ(Read(), "C:\\Support\\velcsp");
  RegisterTool("C:\\Tools\\Tollex.exe", true, KEY_WOW64_32KEY);
  EXPECT_EQ(Read(), "C:\\Tools\\log");
  if (sizeof(void*) == 4) return;  // one view: what follows is the 64-bit module's order
  RegisterTool("C:\\Tools64\\Tollex.exe", true);
  EXPECT_EQ(Read(), "C:\\Tools64\\log");
  RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kBankToolKey, 0, 0);
  RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kBankToolKey, KEY_WOW64_32KEY, 0);
  SetLogFolder("C:\\Support64", REG_SZ);
  EXPECT_EQ(Read(), "C:\\Support64");
}
