// The module's pipe code linked into the test program: after the pipe is
// closed every request fails at once, from any thread.
#include <gtest/gtest.h>

#include <thread>

#include "device/device.h"
#include "device/pipe.h"
#include "tests/e2e/device/scripted_service.h"

namespace vel::e2e {
namespace {
Bytes EmptyListReply() { return Bytes(10, 0); }

TEST(DevicePipe, ClosedPipeFailsRequestsFromAnyThread) {
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
  ScriptedService service({EmptyListReply()});
  ASSERT_TRUE(ConnectDevicePipe());
  int length = -1, count = -1;
  EXPECT_EQ(Vel_ListAllDev(nullptr, &length, &count), 0);
  EXPECT_EQ(count, 0);

  EXPECT_TRUE(CloseDevicePipe());
  EXPECT_TRUE(CloseDevicePipe());
  length = count = -1;
  EXPECT_EQ(Vel_ListAllDev(nullptr, &length, &count), kDeviceExchangeFailed);
  int fromOtherThread = 0;
  std::thread([&] { fromOtherThread = Vel_ListAllDev(nullptr, &length, &count); }).join();
  EXPECT_EQ(fromOtherThread, kDeviceExchangeFailed);
  EXPECT_EQ(Vel_Initialize(), 0);
  EXPECT_EQ(length, -1);
  ASSERT_TRUE(service.Connected());
  EXPECT_EQ(service.Requests().size(), 1u);
}
}  // namespace
}  // namespace vel::e2e
