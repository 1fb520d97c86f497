#include "provider/registry_lock.h"

#if defined(_WIN32)
#include <windows.h>

namespace vel {
namespace {
// Made during the module's static initialisation, before any entry point runs.
struct CriticalSection {
  CRITICAL_SECTION section;
  CriticalSection() { InitializeCriticalSection(&section); }
  ~CriticalSection() { DeleteCriticalSection(&section); }
} registryLock;
}  // namespace

void EnterRegistryLock() { EnterCriticalSection(&registryLock.section); }
void LeaveRegistryLock() { LeaveCriticalSection(&registryLock.section); }
}  // namespace vel
#else
#include <mutex>

namespace vel {
namespace {
std::mutex registryLock;
}  // namespace

void EnterRegistryLock() { registryLock.lock(); }
void LeaveRegistryLock() { registryLock.unlock(); }
}  // namespace vel
#endif
