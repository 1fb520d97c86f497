// The algorithm enumeration on the Windows version this program is run as
// (Wine's per-program version setting): 9 entries on old platforms, where the
// two triple-DES algorithms are never listed, 11 elsewhere.
#include <gtest/gtest.h>

#include <cstring>

#include "provider/capi_values.h"
#include "provider/params.h"
#include "tests/win/provider/provider_fixture.h"

namespace vel::test {
namespace {
// One suite name per version, so that each program's case has its own name.
using VEL_PLATFORM_SUITE = ProviderTest;

TEST_F(VEL_PLATFORM_SUITE, EnumerationFollowsThePlatform) {
  EXPECT_EQ(IsOldPlatformForAlgorithms(), VEL_EXPECTED_PLATFORM);
  MakeKeySet();
  const Acquired context = Acquire(nullptr, 0);
  ASSERT_TRUE(context.ok);
  for (std::uint32_t parameter : {kPpEnumAlgs, kPpEnumAlgsEx}) {
    std::vector<std::uint32_t> ids;
    std::uint8_t record[88];
    std::uint32_t length = sizeof record;
    for (std::uint32_t flags = kCryptFirst;
         Vel_CPGetProvParam(context.handle, parameter, record, &length, flags); flags = 0) {
      std::uint32_t id = 0;
      std::memcpy(&id, record, 4);
      ids.push_back(id);
      length = sizeof record;
    }
    EXPECT_EQ(LastError(), kErrorNoMoreItems);
    // The table's entries, then the software provider's SHA-2 and AES ones.
    const std::size_t table = VEL_EXPECTED_PLATFORM == 2 ? 11u : 9u;
    ASSERT_GE(ids.size(), table) << parameter;
    EXPECT_EQ(ids[table - 1], 0xA400u) << "the table ends with RSA key exchange";
    if (VEL_EXPECTED_PLATFORM != 2) {
      EXPECT_EQ(ids[5], 0x6602u) << "DES is followed by RC2";
    }
  }
}
}  // namespace
}  // namespace vel::test
