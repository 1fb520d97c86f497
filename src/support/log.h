// The diagnostic log: one line per call appended to the monthly file in the
// log directory; silent when it cannot be written. Keeps the last-error value.
#pragma once

namespace vel {
constexpr int kLogPathSize = 260;
// Narrow text, filled once at load; empty = no logging.
extern char LogDirectory[kLogPathSize];

void WriteLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace vel
