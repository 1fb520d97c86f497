// The diagnostic log: each line is appended to the month's file in the log
// directory by one open-write-close, with a time prefix in code page 936.
#include "support/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/system.h"

namespace vel {
char LogDirectory[kLogPathSize] = "";

namespace {
// "T--%02d日%02d时%02d分%02d秒%03d毫秒--" with its characters in code page 936.
constexpr char kPrefixFormat[] =
    "T--%02d\xC8\xD5%02d\xCA\xB1%02d\xB7\xD6%02d\xC3\xEB%03d\xBA\xC1\xC3\xEB--";
constexpr int kMonthTextSize = 16;

// The month's file in the log directory; false when the directory is empty or
// the path would not fit.
bool BuildLogPath(const LocalTime& now, char (&path)[kLogPathSize]) {
  if (LogDirectory[0] == '\0') return false;
  if (std::memchr(LogDirectory, '\0', kLogPathSize) == nullptr) return false;
  char month[kMonthTextSize];
  const int monthLength = std::snprintf(month, sizeof month, "%04d%02d", now.year, now.month);
  if (monthLength < 0 || monthLength >= kMonthTextSize) return false;
  const int pathLength = std::snprintf(path, kLogPathSize, "%s\\%s.log", LogDirectory, month);
  return pathLength > 0 && pathLength < kLogPathSize;
}

void AppendLine(const char* format, std::va_list arguments) {
  const LocalTime now = CurrentLocalTime();
  char path[kLogPathSize];
  if (!BuildLogPath(now, path)) return;
  std::FILE* file = OpenForAppend(path);
  if (file == nullptr) return;
  std::fprintf(file, kPrefixFormat, now.day, now.hour, now.minute, now.second, now.millisecond);
  std::vfprintf(file, format, arguments);
  std::fputc('\n', file);
  std::fclose(file);
}
}  // namespace

void WriteLog(const char* format, ...) {
  const std::uint32_t savedError = LastErrorValue();
  std::va_list arguments;
  va_start(arguments, format);
  AppendLine(format, arguments);
  va_end(arguments);
  SetLastErrorValue(savedError);
}
}  // namespace vel
