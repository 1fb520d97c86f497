// Threads nobody joins: every work runs once, on a thread of its own, also
// when each one ends while the next is being started.
#include "sim/devsvc/detached_thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <vector>

namespace {
TEST(DetachedThreadTest, EveryWorkRunsOnceOnAThreadOfItsOwn) {
  constexpr int kWorks = 2000;
  struct Runs {
    std::vector<std::atomic<int>> counts = std::vector<std::atomic<int>>(kWorks);
    std::atomic<int> onCaller{0};
    std::atomic<int> done{0};
    HANDLE allDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Runs() { CloseHandle(allDone); }
  };
  // Shared, so that a work that runs late (a failure) touches nothing freed.
  const auto runs = std::make_shared<Runs>();
  const DWORD caller = GetCurrentThreadId();
  for (int i = 0; i < kWorks; ++i) {
    ASSERT_TRUE(devsvc::StartDetachedThread([runs, caller, i] {
      ++runs->counts[i];
      if (GetCurrentThreadId() == caller) ++runs->onCaller;
      if (++runs->done == kWorks) SetEvent(runs->allDone);
    }));
  }
  ASSERT_EQ(WaitForSingleObject(runs->allDone, 60000), WAIT_OBJECT_0)
      << runs->done << " of " << kWorks << " works ran";
  for (int i = 0; i < kWorks; ++i) EXPECT_EQ(runs->counts[i], 1) << "work " << i;
  EXPECT_EQ(runs->onCaller, 0);
}
}  // namespace
