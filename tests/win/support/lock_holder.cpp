// The other process of the lock tests. Usage: win_lock_holder <events> hold <ms>
// | abandon. Takes the token lock, signals "<events>_held", and then either
// holds it until "<events>_release" or <ms> pass, signals "<events>_released",
// releases it and waits for "<events>_exit"; or, with abandon, waits for
// "<events>_release" and ends while still holding it.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "support/lock.h"

namespace {
constexpr DWORD kLongestWaitMs = 60000;

HANDLE OpenTestEvent(const std::wstring& base, const wchar_t* suffix) {
  return OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, (base + suffix).c_str());
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring base = argv[1];
  const std::wstring mode = argv[2];
  HANDLE held = OpenTestEvent(base, L"_held");
  HANDLE released = OpenTestEvent(base, L"_released");
  HANDLE release = OpenTestEvent(base, L"_release");
  HANDLE exitNow = OpenTestEvent(base, L"_exit");
  if (!held || !released || !release || !exitNow) return 2;
  if (LockUKey() != 1) return 3;
  SetEvent(held);
  if (mode == L"abandon") {
    WaitForSingleObject(release, kLongestWaitMs);
    ExitProcess(0);
  }
  const DWORD holdMs = argc > 3 ? static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)) : 0;
  WaitForSingleObject(release, holdMs);
  // Signalled before the release, so that a waiter that gets the lock finds it set.
  SetEvent(released);
  if (UnlockUKey() == 0) return 4;
  WaitForSingleObject(exitNow, kLongestWaitMs);
  return 0;
}
