// The system seam of the product: local time, the log file, the system's
// random generator and the thread's last-error value.
#include "platform/system.h"

#include <windows.h>
#include <bcrypt.h>

namespace vel {
LocalTime CurrentLocalTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond,
                   now.wMilliseconds};
}

std::FILE* OpenForAppend(const char* path) { return std::fopen(path, "a+t"); }

// A 32-bit module: every count fits the generator's length argument.
static_assert(sizeof(std::size_t) <= sizeof(ULONG));

bool OsRandom(std::uint8_t* buffer, std::size_t count) {
  return BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buffer, static_cast<ULONG>(count),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::uint32_t LastErrorValue() { return GetLastError(); }
void SetLastErrorValue(std::uint32_t value) { SetLastError(value); }
}  // namespace vel
