// The real module outliving its device service: devsvc.exe killed while the
// module is loaded, then started again or not. The request that finds the
// service gone fails, the next one waits for a service and goes on with it;
// the old service's handles and the PINs cached under it are gone.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/device/loaded_module.h"

namespace vel::e2e {
namespace {
constexpr int kExchangeFailed = 6;
const std::uint8_t kGetChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};

template <typename Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class ServiceRestart : public ::testing::Test {
 protected:
  // The first token's name, or "" when the list fails.
  std::string FirstToken(const DeviceExports& dev) {
    char list[2048] = {};
    int length = 0, count = 0;
    if (dev.ListAllDev(nullptr, &length, &count) != 0 || count < 1) return "";
    if (dev.ListAllDev(list, &length, &count) != 0) return "";
    return list;
  }
  DeviceHandle Open(const DeviceExports& dev) {
    const std::string name = FirstToken(dev);
    DeviceHandle handle = 0;
    if (!name.empty()) dev.OpenDev(name.data(), static_cast<int>(name.size()), &handle);
    return handle;
  }
  int Challenge(const DeviceExports& dev, DeviceHandle handle) {
    std::uint8_t response[288] = {};
    int length = 0;
    const int result = dev.APDUDev(handle, kGetChallenge, sizeof kGetChallenge, response, &length);
    return result == 0 && length == 10 ? 0 : (result != 0 ? result : -1);
  }

  DevsvcProcess service_;
};

// Killed and started again: one failed request, then the new service serves
// the same module; the old handle names nothing there.
TEST_F(ServiceRestart, TheRequestAfterTheLossWaitsForTheServiceStartedAgain) {
  ASSERT_TRUE(service_.Start());
  LoadedModule module(20000);
  ASSERT_TRUE(module.Loaded());
  const DeviceExports& dev = module.Device();
  const DeviceHandle old = Open(dev);
  ASSERT_NE(old, 0u);
  ASSERT_EQ(Challenge(dev, old), 0);

  ASSERT_TRUE(service_.Restart());
  EXPECT_EQ(Challenge(dev, old), kExchangeFailed);
  const DeviceHandle fresh = Open(dev);
  ASSERT_NE(fresh, 0u);
  EXPECT_EQ(Challenge(dev, fresh), 0);
  EXPECT_NE(Challenge(dev, old), 0) << "a handle of the killed service still answers";

  // Killed once more before the module noticed anything: the same again.
  ASSERT_TRUE(service_.Restart());
  EXPECT_EQ(Challenge(dev, fresh), kExchangeFailed);
  EXPECT_EQ(Challenge(dev, Open(dev)), 0);
}

// With no service coming back each request fails once the bound has passed,
// and the first one after a later start is served.
TEST_F(ServiceRestart, WithoutAServiceRequestsFailAtTheBoundUntilOneStarts) {
  ASSERT_TRUE(service_.Start());
  LoadedModule module(1500);
  ASSERT_TRUE(module.Loaded());
  const DeviceExports& dev = module.Device();
  ASSERT_FALSE(FirstToken(dev).empty());
  service_.Stop();
  int length = -1, count = -1;
  EXPECT_EQ(dev.ListAllDev(nullptr, &length, &count), kExchangeFailed);  // finds it gone
  EXPECT_EQ(dev.ListAllDev(nullptr, &length, &count), kExchangeFailed);  // waits, in vain
  EXPECT_EQ(dev.Initialize(), 0);
  EXPECT_EQ(length, -1);
  ASSERT_TRUE(service_.Start());
  EXPECT_EQ(Challenge(dev, Open(dev)), 0);
}

// The PIN verified under the old service is not cached any more once the
// module has found that service gone: the token may have been changed.
TEST_F(ServiceRestart, PinsCachedUnderTheLostServiceAreForgotten) {
  using VerifyUser = int(WINAPI*)(DeviceHandle, const char*, int);
  using GetSerial = int(WINAPI*)(DeviceHandle, char*);
  using ClearPin = int(WINAPI*)(const char*);
  ASSERT_TRUE(service_.Start());
  LoadedModule module(20000);
  ASSERT_TRUE(module.Loaded());
  const auto verify = Export<VerifyUser>(module.Module(), "Vel_ToKenVerifyUser");
  const auto serialOf = Export<GetSerial>(module.Module(), "VelXe_GetSn");
  const auto clear = Export<ClearPin>(module.Module(), "ClearPinFromMem");
  ASSERT_TRUE(verify && serialOf && clear);
  const DeviceExports& dev = module.Device();
  char serial[64] = {};
  const auto verifyOnFreshHandle = [&] {
    const DeviceHandle handle = Open(dev);
    return handle != 0 && serialOf(handle, serial) == 0x9000 && verify(handle, "123456", 6) == 0;
  };

  // ClearPinFromMem answers 0 only while the serial has a cached PIN.
  ASSERT_TRUE(verifyOnFreshHandle());
  EXPECT_EQ(clear(serial), 0);
  ASSERT_TRUE(verifyOnFreshHandle());
  ASSERT_TRUE(service_.Restart());
  int length = 0, count = 0;
  EXPECT_EQ(dev.ListAllDev(nullptr, &length, &count), kExchangeFailed);
  EXPECT_EQ(clear(serial), -1) << "the PIN outlived the service it was verified under";
}
}  // namespace
}  // namespace vel::e2e
