// The real module on the 9x family: it loads without any device service and
// every device request fails at once.
#include <gtest/gtest.h>

#include "tests/e2e/device/loaded_module.h"

namespace vel::e2e {
namespace {
TEST(DeviceNineX, LoadsWithoutAServiceAndRequestsFail) {
  ASSERT_TRUE(NineXFamily());
  LoadedModule module(100);
  ASSERT_TRUE(module.Loaded());
  const DeviceExports& dev = module.Device();
  int length = -1, count = -1;
  char list[16] = "untouched";
  EXPECT_EQ(dev.ListAllDev(list, &length, &count), 6);
  EXPECT_EQ(length, -1);
  EXPECT_EQ(count, -1);
  EXPECT_STREQ(list, "untouched");
  EXPECT_EQ(dev.Initialize(), 0);
  DeviceHandle handle = 5;
  EXPECT_EQ(dev.CspOpenDev("T0", 2, &handle), 0);
  EXPECT_EQ(handle, 0u);
}
}  // namespace
}  // namespace vel::e2e
