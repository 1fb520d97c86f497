// The diagnostic log: file per month, the line prefix in code page 936, and
// the cases in which nothing is written.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "platform/host/host_system.h"
#include "platform/system.h"
#include "support/log.h"

namespace {
namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device entropy;
    // The random suffix keeps runs at the same time out of each other's folders.
    directory_ = fs::temp_directory_path() / ("vellog-" + std::to_string(entropy()));
    fs::create_directory(directory_);
  }
  // The fixed clock and the log directory are global to the process, so both are reset here;
  // otherwise the next test would inherit them.
  void TearDown() override {
    vel::host::SetFixedLocalTime(std::nullopt);
    vel::LogDirectory[0] = '\0';
    fs::remove_all(directory_);
  }

  static void UseDirectory(const std::string& path) {
    // Strictly less, because strcpy also writes the terminating zero. A failed ASSERT leaves only
    // this helper, before the copy.
    ASSERT_LT(path.size(), sizeof vel::LogDirectory);
    std::strcpy(vel::LogDirectory, path.c_str());
  }

  // A missing file reads as an empty string, so a line that was never written shows up as a plain
  // mismatch.
  static std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }

  fs::path directory_;
};

TEST_F(LogTest, WritesEachLineWithItsTimePrefixIntoTheMonthFile) {
  UseDirectory(directory_.string());
  vel::host::SetFixedLocalTime(vel::LocalTime{2024, 3, 5, 14, 3, 27, 42});
  vel::WriteLog("Begin of CreateHash!");
  vel::WriteLog("CreateHash-2105-Err:0x%X!", 0x80090020u);
  // The literals are split after the hex escapes because an escape swallows every hex digit that
  // follows: "\xD5" joined to "14" would be read as one oversized value. Milliseconds are padded
  // to three digits, so 42 appears as 042.
  EXPECT_EQ(ReadFile(directory_ / "202403.log"),
            "T--05\xC8\xD5" "14\xCA\xB1" "03\xB7\xD6" "27\xC3\xEB" "042\xBA\xC1\xC3\xEB--"
            "Begin of CreateHash!\n"
            "T--05\xC8\xD5" "14\xCA\xB1" "03\xB7\xD6" "27\xC3\xEB" "042\xBA\xC1\xC3\xEB--"
            "CreateHash-2105-Err:0x80090020!\n");
}

TEST_F(LogTest, TheDateChoosesTheFileAndTheDayOfMonthStartsTheLine) {
  struct Case {
    vel::LocalTime time;
    const char* file;
    const char* line;
  };
  // In writing order: the last line of a year, the first of the next, and the
  // same day of two months.
  const Case cases[] = {
      {{2023, 12, 31, 23, 59, 59, 999}, "202312.log",
       "T--31\xC8\xD5" "23\xCA\xB1" "59\xB7\xD6" "59\xC3\xEB" "999\xBA\xC1\xC3\xEB--last\n"},
      {{2024, 1, 1, 0, 0, 0, 0}, "202401.log",
       "T--01\xC8\xD5" "00\xCA\xB1" "00\xB7\xD6" "00\xC3\xEB" "000\xBA\xC1\xC3\xEB--first\n"},
      {{2024, 3, 5, 9, 8, 7, 6}, "202403.log",
       "T--05\xC8\xD5" "09\xCA\xB1" "08\xB7\xD6" "07\xC3\xEB" "006\xBA\xC1\xC3\xEB--march\n"},
      {{2024, 4, 5, 9, 8, 7, 6}, "202404.log",
       "T--05\xC8\xD5" "09\xCA\xB1" "08\xB7\xD6" "07\xC3\xEB" "006\xBA\xC1\xC3\xEB--april\n"},
  };
  // Matched to the cases by index, so both lists have to be kept in the same order.
  const char* messages[] = {"last", "first", "march", "april"};
  UseDirectory(directory_.string());
  for (int i = 0; i < 4; ++i) {
    vel::host::SetFixedLocalTime(cases[i].time);
    vel::WriteLog("%s", messages[i]);
  }
  // Compared only after all four writes, so a line that landed in the wrong month's file would
  // spoil that file's comparison.
  for (const Case& c : cases) EXPECT_EQ(ReadFile(directory_ / c.file), c.line) << c.file;
}

TEST_F(LogTest, WritesNothingWithoutTheDirectoryAndKeepsTheLastError) {
  // The month file would otherwise land in the root folder.
  const fs::path rootFile = fs::path("/") / "199901.log";
  // If the file were already there, its presence after the call would prove nothing.
  ASSERT_FALSE(fs::exists(rootFile));
  vel::host::SetFixedLocalTime(vel::LocalTime{1999, 1, 2, 3, 4, 5, 6});
  vel::SetLastErrorValue(1234);
  vel::WriteLog("Begin of the SignHash!");
  EXPECT_EQ(vel::LastErrorValue(), 1234u);
  // The result is kept and the file removed before the check, so even a failing run leaves nothing
  // in the root folder.
  const bool written = fs::exists(rootFile);
  fs::remove(rootFile);
  EXPECT_FALSE(written);

  // A directory that does not exist is not created.
  UseDirectory((directory_ / "log").string());
  // A new value, so the 1234 from the first half cannot satisfy the check.
  vel::SetLastErrorValue(5678);
  vel::WriteLog("Begin of the SignHash!");
  EXPECT_EQ(vel::LastErrorValue(), 5678u);
  EXPECT_FALSE(fs::exists(directory_ / "log"));
}

TEST_F(LogTest, RefusesALineWhosePathWouldNotFit) {
  // "\\" + "YYYYMM.log" adds 11 characters; the path holds at most 259.
  constexpr std::size_t kLongestDirectory = 259 - 11;
  const std::string base = directory_.string() + "/";
  // Keeps the unsigned subtraction below from wrapping when the temporary folder's own path is
  // long.
  ASSERT_LT(base.size() + 1, kLongestDirectory);
  vel::host::SetFixedLocalTime(vel::LocalTime{2024, 3, 5, 14, 3, 27, 42});
  for (std::size_t length : {kLongestDirectory, kLongestDirectory + 1}) {
    // Pads the name with d's to the exact length wanted: a base of 30 characters gets 218 of them
    // for 248.
    const fs::path folder = base + std::string(length - base.size(), 'd');
    fs::create_directory(folder);
    UseDirectory(folder.string());
    vel::WriteLog("line");
    // Both folders exist, so the length of the path is the only thing that separates the written
    // line from the refused one.
    EXPECT_EQ(fs::exists(folder / "202403.log"), length == kLongestDirectory) << length;
  }
}
}  // namespace
