// The token lock of the test tiers: an in-process recursive mutex with the
// same per-thread nesting, wait limit and results as the named mutex.
#include <chrono>
#include <mutex>

#include "platform/system.h"
#include "support/errors.h"
#include "support/lock.h"

namespace {
std::recursive_timed_mutex tokenMutex;
thread_local int holds = 0;
constexpr auto kWaitLimit = std::chrono::milliseconds(20000);
}  // namespace

VEL_API int VEL_WINAPI LockUKey() {
  if (!tokenMutex.try_lock_for(kWaitLimit)) {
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
