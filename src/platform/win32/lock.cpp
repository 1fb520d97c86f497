// The token lock of the product: the session's named mutex, counted per thread
// by the system, each take waiting at most 20 seconds. A process keeps its
// handle of the mutex from its first take on.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>

#include "platform/win32/session_acl.h"
#include "support/lock.h"

namespace {
constexpr wchar_t kMutexName[] = L"Vel_Ka_USBMutexObject";
constexpr DWORD kWaitLimitMs = 20000;
constexpr DWORD kMajorVersionLowLabel = 6;
// Low integrity level, no write-up: low-integrity processes may use the mutex too.
constexpr wchar_t kLowLabelSddl[] = L"S:(ML;;NW;;;LW)";
constexpr DWORD kAclBufferSize = 1024;

// On major version 6 the mutex carries the low integrity label. Without it the
// lock still works for callers at the creator's level, so a failure is ignored.
void LabelForLowIntegrity() {
  if ((GetVersion() & 0xFF) != kMajorVersionLowLabel) return;
  PSECURITY_DESCRIPTOR labelDescriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kLowLabelSddl, SDDL_REVISION_1,
                                                            &labelDescriptor, nullptr))
    return;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  ACL* sacl = nullptr;
  if (GetSecurityDescriptorSacl(labelDescriptor, &present, &sacl, &defaulted) && present)
    SetNamedSecurityInfoW(const_cast<wchar_t*>(kMutexName), SE_KERNEL_OBJECT,
                          LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, sacl);
  LocalFree(labelDescriptor);
}

HANDLE CreateTokenMutex() {
  alignas(ACL) BYTE aclBuffer[kAclBufferSize];
  ACL* acl = reinterpret_cast<ACL*>(aclBuffer);
  SECURITY_DESCRIPTOR descriptor{};
  if (!vel::BuildSessionUserDacl(acl, kAclBufferSize) ||
      !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE))
    return nullptr;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, TRUE};
  HANDLE mutex = CreateMutexW(&attributes, FALSE, kMutexName);
  LabelForLowIntegrity();
  return mutex;
}

// The process's handle of the mutex, opened (or made) by its first take and
// kept: a take and a release then cost one wait and one release, not also an
// open and a close each. Its first taker publishes it; one that loses the
// race closes its own.
std::atomic<HANDLE> processMutex{nullptr};

HANDLE ProcessMutex() {
  if (HANDLE kept = processMutex.load()) return kept;
  HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kMutexName);
  if (mutex == nullptr) mutex = CreateTokenMutex();
  if (mutex == nullptr) return nullptr;
  HANDLE expected = nullptr;
  if (!processMutex.compare_exchange_strong(expected, mutex)) {
    CloseHandle(mutex);
    return expected;
  }
  return mutex;
}
}  // namespace

void vel::CloseTokenLock() {
  if (HANDLE kept = processMutex.exchange(nullptr)) CloseHandle(kept);
}

VEL_API int VEL_WINAPI LockUKey() {
  HANDLE mutex = ProcessMutex();
  if (mutex == nullptr) return 0;
  const DWORD waited = WaitForSingleObject(mutex, kWaitLimitMs);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return 1;
  if (waited == WAIT_TIMEOUT) SetLastError(ERROR_BUSY);
  return 0;
}

VEL_API int VEL_WINAPI UnlockUKey() {
  HANDLE mutex = processMutex.load();
  if (mutex == nullptr) {
    // Nothing was taken in this process: the release fails as the mutex says.
    mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kMutexName);
    if (mutex == nullptr) return static_cast<int>(GetLastError());
    const BOOL released = ReleaseMutex(mutex);
    const DWORD error = GetLastError();
    CloseHandle(mutex);
    return released ? 1 : static_cast<int>(error);
  }
  return ReleaseMutex(mutex) ? 1 : static_cast<int>(GetLastError());
}
