// Vel_CPAcquireContext and Vel_CPReleaseContext against simulated tokens and
// the system's software provider.
#include <gtest/gtest.h>

#include "provider/acquire.h"
#include "provider/capi_values.h"
#include "tests/win/provider/provider_fixture.h"

namespace vel::test {
namespace {
using AcquireTest = ProviderTest;

TEST_F(AcquireTest, WithoutFlagsMakesTheDefaultContainerAndReleases) {
  const Acquired context = Acquire(nullptr, 0);
  ASSERT_TRUE(context.ok) << std::hex << context.error;
  EXPECT_EQ(context.error, 0u);
  EXPECT_NE(context.handle, 0u);
  EXPECT_EQ(ContainersOn(0), std::vector<std::string>{kDefaultContainerName});
  EXPECT_EQ(Release(context.handle), 0u);
  EXPECT_EQ(Release(context.handle), kNteBadUid);
}
}  // namespace
}  // namespace vel::test
