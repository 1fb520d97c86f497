// The PIN cache: replacement when full, clearing, protection of the stored
// PINs, the length bound; and the try count read from the token's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/host/common/sim_fixture.h"
#include "token/pin.h"

namespace vel {
namespace {
class PinCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { WipePinCache(); }
  void TearDown() override { WipePinCache(); }

  static std::string Lookup(const char* serial) {
    char pin[kPinFieldSize];
    // Filled with 'x' rather than zeros, so that a lookup that left out the terminator could not
    // pass for a correct one.
    std::memset(pin, 'x', sizeof pin);
    return PinCacheLookup(serial, pin) == 0 ? std::string(pin) : std::string("<none>");
  }
  static void Store(const char* serial, const std::string& pin) {
    ASSERT_EQ(PinCacheStore(serial, pin.data(), static_cast<int>(pin.size())), 0);
  }
  static bool CacheContains(const std::string& text) {
    const auto* bytes = reinterpret_cast<const char*>(PinCache);
    const char* end = bytes + sizeof PinCache;
    return std::search(bytes, end, text.begin(), text.end()) != end;
  }
};

TEST_F(PinCacheTest, AFifthTokenReplacesEntryZeroAndAKnownSerialKeepsItsEntry) {
  Store("SERIAL-A", "111111");
  Store("SERIAL-B", "222222");
  Store("SERIAL-C", "333333");
  Store("SERIAL-D", "444444");
  Store("SERIAL-B", "222000");  // replaces B's PIN in place
  // B reused its own entry, so the four entries are exactly full here; E has to displace entry 0,
  // which held A.
  Store("SERIAL-E", "555555");
  EXPECT_EQ(Lookup("SERIAL-A"), "<none>");
  EXPECT_EQ(Lookup("SERIAL-B"), "222000");
  EXPECT_EQ(Lookup("SERIAL-C"), "333333");
  EXPECT_EQ(Lookup("SERIAL-D"), "444444");
  EXPECT_EQ(Lookup("SERIAL-E"), "555555");
  EXPECT_STREQ(PinCache[0].Serial, "SERIAL-E");
}

TEST_F(PinCacheTest, ClearingAnUnknownSerialChangesNothingAndNoSerialClearsAll) {
  Store("SERIAL-A", "111111");
  Store("SERIAL-B", "222222");
  PinCacheEntry before[kPinCacheEntries];
  std::memcpy(before, PinCache, sizeof before);
  EXPECT_EQ(ClearPinFromMem("SERIAL-X"), -1);
  EXPECT_EQ(std::memcmp(before, PinCache, sizeof before), 0);

  EXPECT_EQ(ClearPinFromMem("SERIAL-A"), 0);
  EXPECT_EQ(Lookup("SERIAL-A"), "<none>");
  EXPECT_EQ(Lookup("SERIAL-B"), "222222");

  EXPECT_EQ(ClearPinFromMem(nullptr), 0);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(PinCache);
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof PinCache, [](std::uint8_t b) { return b == 0; }));
}

TEST_F(PinCacheTest, StoredPinsNeverSitInTheCacheInTheClear) {
  const std::string longest(kPinMaxLength, '7');
  Store("SERIAL-A", "123456");
  Store("SERIAL-B", longest);
  EXPECT_FALSE(CacheContains("123456"));
  // Four digits out of the long run are enough to search for: a PIN left readable only in part
  // would be missed by a search for its full text.
  EXPECT_FALSE(CacheContains("7777"));
  EXPECT_EQ(Lookup("SERIAL-A"), "123456");
  EXPECT_EQ(Lookup("SERIAL-B"), longest);
}

TEST_F(PinCacheTest, APinLongerThanTheFieldIsRefusedAndLeavesTheCacheAlone) {
  Store("SERIAL-A", "111111");
  const std::string tooLong(kPinMaxLength + 1, '8');
  // Calls the cache directly because Store asserts success. The serial is already cached, so a
  // refusal that came only after the old entry was dropped would show in the lookup below.
  EXPECT_EQ(PinCacheStore("SERIAL-A", tooLong.data(), static_cast<int>(tooLong.size())), -1);
  EXPECT_EQ(Lookup("SERIAL-A"), "111111");
}

TEST(PinTriesTest, TheTokenAnswerToAnEmptyVerifyGivesTheTriesLeft) {
  struct Case {
    std::uint8_t sw1, sw2;
    int tries;
  };
  // With 63 Cx the low half of the second byte is the count, so C3 gives 3; 69 83, the blocked
  // state, gives 0. The last two rows carry no count and give 255.
  const Case cases[] = {{0x63, 0xC3, 3}, {0x63, 0xC0, 0}, {0x69, 0x83, 0},
                        {0x6A, 0x88, 255}, {0x63, 0x00, 255}};
  test::RecordingTransport transport;
  transport.Bind();
  for (const Case& c : cases) {
    // Device reply: result 0, a length of 2 at offset 6, the status word at 10.
    transport.QueueReply({0, 0, 0, 0, 0, 0, 2, 0, 0, 0, c.sw1, c.sw2});
    EXPECT_EQ(Velxe_GetPinTime(7, 1, 0), c.tries) << std::hex << (c.sw1 << 8 | c.sw2);
  }
  const std::vector<test::Bytes> requests = transport.Requests();
  ASSERT_FALSE(requests.empty());
  // The empty VERIFY of key reference 1: 00 20 00 01 00.
  const test::Bytes& request = requests.front();
  EXPECT_TRUE(std::equal(request.end() - 5, request.end(),
                         test::Bytes{0x00, 0x20, 0x00, 0x01, 0x00}.begin()));
  test::RecordingTransport::Unbind();
}
}  // namespace
}  // namespace vel
