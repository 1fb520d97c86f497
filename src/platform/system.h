// Seam: clock, log file, operating-system random and the thread's last-error
// value. win32: the system calls; host: libc equivalents with a settable clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vel {
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime CurrentLocalTime();

// Opens the file for appending in text mode ("a+t"); the path uses '\' as
// separator. Null when it cannot be opened; the caller closes it.
std::FILE* OpenForAppend(const char* path);

// Fills the buffer from the operating system's cryptographic generator.
bool OsRandom(std::uint8_t* buffer, std::size_t count);

std::uint32_t LastErrorValue();
void SetLastErrorValue(std::uint32_t value);
}  // namespace vel
