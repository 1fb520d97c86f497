// What each fault does to a reply, on replies built by hand.
#include <gtest/gtest.h>

#include "sim/service/faults.h"
#include "tests/host/simservice/wire_helpers.h"

namespace {
using namespace simtest;

// A reply to an APDU whose response ends in the token's MAC object: 99 status
// 8E 08 mac SW.
Bytes MacReply() {
  // Sixteen bytes: 8E sits at index 4, its length at 5 and the first MAC byte at 6. Behind the
  // ten-byte head these become reply bytes 14, 15 and 16.
  const Bytes response = {0x99, 0x02, 0x90, 0x00, 0x8E, 0x08, 0x11, 0x22, 0x33,
                          0x44, 0x55, 0x66, 0x77, 0x88, 0x90, 0x00};
  // Six zero bytes and the four-byte length make up the head, so the whole reply is 26 bytes.
  Bytes reply = {0, 0, 0, 0, 0, 0};
  AppendU32(reply, static_cast<std::uint32_t>(response.size()));
  reply.insert(reply.end(), response.begin(), response.end());
  return reply;
}

TEST(FaultsTest, CorruptMacFlipsOneBitOfTheMacAndNothingElse) {
  const Bytes original = MacReply();
  const sim::Fault fault{sim::FaultKind::CorruptMac};
  ASSERT_TRUE(sim::FaultFits(fault, 5, original));
  const std::optional<Bytes> corrupted = sim::ApplyFault(fault, 5, original);
  ASSERT_TRUE(corrupted.has_value());
  // The sizes must match before the loop indexes both buffers with one counter.
  ASSERT_EQ(corrupted->size(), original.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < original.size(); ++i) {
    if ((*corrupted)[i] != original[i]) {
      ++differing;
      EXPECT_EQ(i, 10u + 6u);  // the first MAC byte
      EXPECT_EQ((*corrupted)[i] ^ original[i], 0x01);
    }
  }
  // The checks inside the loop run only where bytes differ, so an unchanged reply would pass
  // without this count.
  EXPECT_EQ(differing, 1u);
}

TEST(FaultsTest, CorruptMacFitsOnlyAResponseEndingInAMacObject) {
  const sim::Fault fault{sim::FaultKind::CorruptMac};
  Bytes noTag = MacReply();
  // Overwrites the 8E tag, leaving eight plausible bytes that no longer belong to a MAC object.
  noTag[10 + 4] = 0x99;
  Bytes shortMac = MacReply();  // 8E 04: not the token's MAC object
  shortMac[10 + 5] = 0x04;
  Bytes lengthLies = MacReply();
  // Byte 6 is the low byte of the length: it now says 17 while 16 bytes follow.
  lengthLies[6] += 1;
  Bytes statusOnly = {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x90, 0x00};
  EXPECT_FALSE(sim::FaultFits(fault, 5, noTag));
  EXPECT_FALSE(sim::FaultFits(fault, 5, shortMac));
  EXPECT_FALSE(sim::FaultFits(fault, 5, lengthLies));
  EXPECT_FALSE(sim::FaultFits(fault, 5, statusOnly));
  EXPECT_FALSE(sim::FaultFits(fault, 7, MacReply()));  // only APDU responses carry a MAC
}

TEST(FaultsTest, GarbledInvertsTheWholeResponseAndKeepsTheHead) {
  const Bytes original = MacReply();
  const sim::Fault fault{sim::FaultKind::Garbled};
  ASSERT_TRUE(sim::FaultFits(fault, 5, original));
  EXPECT_FALSE(sim::FaultFits(fault, 5, Bytes(10, 0)));  // no response to garble
  EXPECT_FALSE(sim::FaultFits(fault, 7, original));      // only token responses
  const std::optional<Bytes> garbled = sim::ApplyFault(fault, 5, original);
  ASSERT_TRUE(garbled.has_value());
  ASSERT_EQ(garbled->size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    // The head passes through unchanged because it holds the length; from byte 10 on each bit
    // flips, so the leading 0x99 becomes 0x66.
    EXPECT_EQ((*garbled)[i], i < 10 ? original[i] : original[i] ^ 0xFF) << i;
  }
}

TEST(FaultsTest, ShortReplyIsOneByteBelowWhatTheModuleAccepts) {
  const struct {
    std::uint16_t code;
    std::size_t shortSize;
  } cases[] = {{3, 2}, {4, 2}, {5, 6}, {6, 5}, {7, 6}, {8, 6}};
  // The same ten-byte reply goes in for each code, so the code alone decides the resulting size.
  for (const auto& c : cases) {
    const std::optional<Bytes> reply =
        sim::ApplyFault({sim::FaultKind::ShortReply}, c.code, Bytes(10, 0));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), c.shortSize) << "code " << c.code;
  }
}
}  // namespace
