// The token lock of the test tiers: an in-process recursive mutex with the
// same per-thread nesting, wait limit and results as the named mutex.
#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/host/host_system.h"
#include "platform/system.h"
#include "support/errors.h"
#include "support/lock.h"

namespace {
std::recursive_timed_mutex tokenMutex;
thread_local int holds = 0;
std::atomic<std::chrono::milliseconds::rep> waitLimit{vel::host::kTokenLockWaitLimit.count()};
}  // namespace

void vel::host::SetLockWaitLimit(std::chrono::milliseconds limit) { waitLimit = limit.count(); }

// The in-process mutex has no handle to close.
void vel::CloseTokenLock() {}

VEL_API int VEL_WINAPI LockUKey() {
  if (!tokenMutex.try_lock_for(std::chrono::milliseconds(waitLimit.load()))) {
    vel::SetLastErrorValue(vel::kErrorBusy);
    return 0;
  }
  ++holds;
  return 1;
}

VEL_API int VEL_WINAPI UnlockUKey() {
  if (holds == 0) return static_cast<int>(vel::kErrorNotOwner);
  --holds;
  tokenMutex.unlock();
  return 1;
}
