// What a leak test watches of its own process. Wine reports no handle count,
// so handles are seen through the value the next new handle gets.
#pragma once
#include <cstdint>

namespace vel::test {
struct ProcessUsage {
  std::uintptr_t nextHandle = 0;  // the lowest free handle value
  long long committedBytes = 0;   // the process's committed memory
};

ProcessUsage CurrentProcessUsage();
}  // namespace vel::test
