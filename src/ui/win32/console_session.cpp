// Whether the process runs outside the active console session, where the PIN
// field is disabled.
#include "ui/win32/dialog_support.h"

namespace vel {
namespace {
// Tells whether the process's session differs from the one on the physical console. Systems before
// version 5 count as inside, version 5.0 is judged by the session number alone, and later ones are
// asked for the active console session. If the version or that function cannot be obtained, the
// answer is 0.
constexpr DWORD kFirstSessionAwareMajor = 5;

DWORD ProcessSessionId() {
  DWORD session = 0;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 0;
  DWORD written = 0;
  if (!GetTokenInformation(token, TokenSessionId, &session, sizeof session, &written)) session = 0;
  CloseHandle(token);
  return session;
}

bool ReadVersion(OSVERSIONINFOW* version) {
  OSVERSIONINFOEXW extended{};
  extended.dwOSVersionInfoSize = sizeof extended;
  // Windows recognises the structure by its size field; a system that refuses the extended one
  // gets a second call with the basic one.
  if (GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&extended))) {
    version->dwMajorVersion = extended.dwMajorVersion;
    version->dwMinorVersion = extended.dwMinorVersion;
    version->dwPlatformId = extended.dwPlatformId;
    return true;
  }
  version->dwOSVersionInfoSize = sizeof *version;
  return GetVersionExW(version) != FALSE;
}
}  // namespace

int IsOutsideConsoleSession() {
  const DWORD session = ProcessSessionId();
  OSVERSIONINFOW version{};
  if (!ReadVersion(&version)) return 0;
  if (version.dwPlatformId != VER_PLATFORM_WIN32_NT ||
      version.dwMajorVersion < kFirstSessionAwareMajor)
    return 0;
  // On Windows 2000 the console is session 0, so any other number is a remote session.
  if (version.dwMajorVersion == kFirstSessionAwareMajor && version.dwMinorVersion == 0)
    return session != 0 ? 1 : 0;

  // Absent before XP: looked up by name so that the module still loads there.
  HMODULE kernel = GetModuleHandleW(L"Kernel32.dll");
  if (kernel == nullptr) return 0;
  using ActiveConsoleSessionFn = DWORD(WINAPI*)();
  const auto activeConsoleSession = reinterpret_cast<ActiveConsoleSessionFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "WTSGetActiveConsoleSessionId")));
  if (activeConsoleSession == nullptr) return 0;
  // With no session attached to the console the call returns 0xFFFFFFFF, which also counts as
  // outside.
  return activeConsoleSession() != session ? 1 : 0;
}
}  // namespace vel
