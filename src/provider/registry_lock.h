// The registries' in-process lock: a critical section in the module (which
// must not depend on the threads runtime), a std::mutex in the native build.
#pragma once

namespace vel {
void EnterRegistryLock();
void LeaveRegistryLock();

class RegistryLockHold {
 public:
  RegistryLockHold() { EnterRegistryLock(); }
  ~RegistryLockHold() { LeaveRegistryLock(); }
  RegistryLockHold(const RegistryLockHold&) = delete;
  RegistryLockHold& operator=(const RegistryLockHold&) = delete;
};
}  // namespace vel
