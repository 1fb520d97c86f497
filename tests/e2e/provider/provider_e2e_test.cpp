// The provider's context and parameter entry points in the real module over
// devsvc.exe on the real pipe.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/e2e/provider/provider_module.h"

namespace vel::e2e {
namespace {
class ProviderE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(module_.Start(&why)) << why;
  }
  ProviderModule module_{1};
};

TEST_F(ProviderE2eTest, AcquiresNamesItselfAndReleases) {
  const ProviderExports& api = module_.Api();
  ProvHandle provider = 0;
  ASSERT_TRUE(api.AcquireContext(&provider, nullptr, 0, nullptr)) << std::hex << GetLastError();
  char name[64] = {};
  DWORD length = sizeof name;
  ASSERT_TRUE(api.GetProvParam(provider, 4, reinterpret_cast<BYTE*>(name), &length, 0));
  EXPECT_STREQ(name, "Quen Cryptographic Service Provider v2.0.0");
  EXPECT_EQ(length, 43u);
  EXPECT_TRUE(api.ReleaseContext(provider, 0));
}
}  // namespace
}  // namespace vel::e2e
