#include "tests/win/common/process_usage.h"

#include <windows.h>
#include <psapi.h>

namespace vel::test {
namespace {
// A new handle takes the lowest free value, so a handle left open by every
// cycle moves it up.
std::uintptr_t NextHandleValue() {
  HANDLE probe = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const auto value = reinterpret_cast<std::uintptr_t>(probe);
  CloseHandle(probe);
  return value;
}

// Heap blocks the process keeps end up in its committed memory.
long long CommittedBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<long long>(counters.PagefileUsage);
}
}  // namespace

ProcessUsage CurrentProcessUsage() { return ProcessUsage{NextHandleValue(), CommittedBytes()}; }
}  // namespace vel::test
