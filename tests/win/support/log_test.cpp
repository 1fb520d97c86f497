// The log on the system seam: the month file of the local date, text-mode line
// ends, the thread's last-error value kept, and the system random source.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/system.h"
#include "support/log.h"

namespace {
class WinLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
    // The process id gives each run its own folder; SetUp fails if that folder already exists.
    directory_ = std::string(temp) + "vellog-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryA(directory_.c_str(), nullptr));
  }
  void TearDown() override {
    // Emptied first so that later log calls do not aim at the folder being removed. The file goes
    // before the folder, because only an empty folder can be removed.
    vel::LogDirectory[0] = '\0';
    DeleteFileA(MonthFile().c_str());
    RemoveDirectoryA(directory_.c_str());
  }

  std::string MonthFile() const {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char name[16];
    std::snprintf(name, sizeof name, "%04u%02u.log", now.wYear, now.wMonth);
    return directory_ + "\\" + name;
  }

  std::string directory_;
};

TEST_F(WinLogTest, AppendsLinesToTheMonthFileWithTextModeLineEnds) {
  std::strcpy(vel::LogDirectory, directory_.c_str());
  vel::WriteLog("Begin of HashData!");
  vel::WriteLog("HashData-2205-Err:0x%X!", 0x80090008u);
  // Binary mode keeps the \r\n pairs visible; a text-mode read would turn them into \n.
  std::ifstream file(MonthFile(), std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  const std::string text = content.str();
  // Finds the end of the first line by the start of the second, so the time prefix need not be
  // known. The first line ends at second + 2, and the 22 characters before that point must be its
  // message and line end.
  const std::size_t second = text.find("\r\nT--");
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_EQ(text.compare(0, 3, "T--"), 0) << text;
  const std::string firstEnd = "--Begin of HashData!\r\n";
  const std::string lastEnd = "--HashData-2205-Err:0x80090008!\r\n";
  EXPECT_EQ(text.substr(second + 2 - firstEnd.size(), firstEnd.size()), firstEnd);
  // Guards the subtraction below against wrapping on a short file.
  ASSERT_GT(text.size(), lastEnd.size());
  EXPECT_EQ(text.substr(text.size() - lastEnd.size()), lastEnd);
}

TEST_F(WinLogTest, KeepsTheLastErrorWhetherTheLineIsWrittenOrNot) {
  struct Case {
    std::string directory;
    DWORD error;
  };
  // The second folder does not exist, so opening the log file there fails, which would normally
  // change the last-error value.
  const Case cases[] = {{directory_, 1234}, {directory_ + "\\missing", 5678}};
  for (const Case& c : cases) {
    std::strcpy(vel::LogDirectory, c.directory.c_str());
    SetLastError(c.error);
    vel::WriteLog("End of the SignHash-2300");
    EXPECT_EQ(GetLastError(), c.error) << c.directory;
  }
  // The failed write must not have created the folder either.
  EXPECT_EQ(GetFileAttributesA((directory_ + "\\missing").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(OsRandom, FillsBuffersWithFreshBytes) {
  std::uint8_t first[32] = {};
  std::uint8_t second[32] = {};
  ASSERT_TRUE(vel::OsRandom(first, sizeof first));
  ASSERT_TRUE(vel::OsRandom(second, sizeof second));
  // Two 32-byte random fills match by chance about once in 2^256, so equality means that the
  // source did not deliver.
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
}
}  // namespace
