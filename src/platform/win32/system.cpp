// The system seam of the product: local time, the log file, the system's
// random generator and the thread's last-error value.
#include "platform/system.h"

#include <windows.h>

#include <cwchar>

#include "platform/win32/system_procs.h"

namespace vel {
LocalTime CurrentLocalTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalTime{now.wYear,   now.wMonth,  now.wDay,         now.wHour,
                   now.wMinute, now.wSecond, now.wMilliseconds};
}

std::FILE* OpenForAppend(const char* path) { return std::fopen(path, "a+t"); }

FARPROC SystemProc(const wchar_t* dll, const char* name) {
  wchar_t path[MAX_PATH];
  const UINT folder = GetSystemDirectoryW(path, MAX_PATH);
  const std::size_t nameLength = std::wcslen(dll);
  if (folder == 0 || folder + 1 + nameLength >= MAX_PATH) return nullptr;
  path[folder] = L'\\';
  std::wmemcpy(path + folder + 1, dll, nameLength + 1);
  // Kept loaded for the life of the process: the pointer is cached.
  HMODULE module = LoadLibraryW(path);
  return module == nullptr ? nullptr : GetProcAddress(module, name);
}

RandomSources FindRandomSources() {
  return {SystemFunction<BCryptGenRandomFn>(L"bcrypt.dll", "BCryptGenRandom"),
          SystemFunction<RtlGenRandomFn>(L"advapi32.dll", "SystemFunction036")};
}

// The generators take a ULONG count; a 64-bit size is drawn in pieces of at
// most that.
bool FillFromSources(const RandomSources& sources, std::uint8_t* buffer, std::size_t count) {
  constexpr ULONG kSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
  if (sources.bcrypt == nullptr && sources.rtl == nullptr) return false;
  do {
    const ULONG n = count > MAXDWORD ? MAXDWORD : static_cast<ULONG>(count);
    const bool filled = sources.bcrypt != nullptr
                            ? sources.bcrypt(nullptr, buffer, n, kSystemPreferredRng) >= 0
                            : sources.rtl(buffer, n) != FALSE;
    if (!filled) return false;
    buffer += n;
    count -= n;
  } while (count != 0);
  return true;
}

bool OsRandom(std::uint8_t* buffer, std::size_t count) {
  static const RandomSources sources = FindRandomSources();
  return FillFromSources(sources, buffer, count);
}

std::uint32_t LastErrorValue() { return GetLastError(); }
void SetLastErrorValue(std::uint32_t value) { SetLastError(value); }
}  // namespace vel
