// 10,000 open/APDU/close cycles through the module on the real pipe: the
// process's handles and its committed memory must not grow.
#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>

#include <cstdint>
#include <iostream>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/robustness/token_api.h"

namespace {
constexpr int kCycles = 10000;
// Runtime state that is set up on first use is in place after these.
constexpr int kWarmUpCycles = 200;
// Memory is counted in pages, and the runtime may map a few more; a leak of
// 16 bytes per cycle already goes beyond this.
constexpr long long kMemorySlackBytes = 128 * 1024;
constexpr char kDeviceName[] = "VEL USB Token 0";

struct Usage {
  std::uintptr_t nextHandle = 0;
  long long committedBytes = 0;
};

// The handle a new object gets is the lowest free one (Wine gives no
// handle count), so a handle left open by every cycle moves it up.
std::uintptr_t NextHandleValue() {
  HANDLE probe = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const auto value = reinterpret_cast<std::uintptr_t>(probe);
  CloseHandle(probe);
  return value;
}

// The process's committed memory: heap blocks the module keeps end up in it.
long long CommittedBytes() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<long long>(counters.PagefileUsage);
}

Usage CurrentUsage() {
  return Usage{NextHandleValue(), CommittedBytes()};
}

bool Cycle(const vel::e2e::TokenApi& api) {
  DeviceHandle handle = 0;
  api.OpenDev(kDeviceName, sizeof kDeviceName - 1, &handle);
  if (handle == 0) return false;
  const std::uint8_t challenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  std::uint8_t response[vel::kApduResponseCapacity];
  int length = 0;
  const int result = api.ApduDev(handle, challenge, sizeof challenge, response, &length);
  api.CloseDev(handle);
  return result == 0 && length == 10;
}

TEST(LeakTest, OpenApduCloseCyclesLeaveNoHandlesOrMemory) {
  vel::e2e::DevsvcProcess service;
  ASSERT_TRUE(service.Start());
  HMODULE module = nullptr;
  vel::e2e::TokenApi api{};
  ASSERT_TRUE(vel::e2e::LoadTokenApi(&module, &api));
  for (int i = 0; i < kWarmUpCycles; ++i) ASSERT_TRUE(Cycle(api)) << "warm-up cycle " << i;
  const Usage before = CurrentUsage();
  int failed = 0;
  for (int i = 0; i < kCycles; ++i) failed += Cycle(api) ? 0 : 1;
  const Usage after = CurrentUsage();
  FreeLibrary(module);
  std::cout << "leaks: " << kCycles << " cycles, next handle value " << before.nextHandle
            << " -> " << after.nextHandle << ", committed bytes " << before.committedBytes
            << " -> " << after.committedBytes << "\n";
  EXPECT_EQ(failed, 0);
  EXPECT_NE(before.nextHandle, 0u);
  EXPECT_LE(after.nextHandle, before.nextHandle);
  EXPECT_NE(before.committedBytes, 0);
  EXPECT_LE(after.committedBytes - before.committedBytes, kMemorySlackBytes);
}
}  // namespace
