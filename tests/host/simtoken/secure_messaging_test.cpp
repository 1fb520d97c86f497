// Secure messaging between the card layer's codec and the simulated token.
#include <gtest/gtest.h>

#include <array>

#include "card/status.h"
#include "token_driver.h"

namespace simtest {
namespace {
const Bytes kContainerDir = {0x15, 0x01, 0x11, 0x01};
const Bytes kPinCheckFile = {0x15, 0x01, 0x11, 0x02};

class SimTokenSmTest : public ::testing::Test {
 protected:
  // Makes the file current; the reads and updates that follow carry no file id and act on this
  // selection.
  int SelectPath(const Bytes& path) {
    return driver.Send(Concat({0x00, 0xA4, 0x08, 0x00, static_cast<std::uint8_t>(path.size())}, path))
        .sw;
  }
  // P2 states the purpose of the coming session: these tests send 04 before a protected read and
  // 05 before a protected write.
  int Mse(std::uint8_t p2, std::uint8_t keyReference) {
    return driver.Send({0x00, 0x22, 0xF1, p2, 0x03, 0x95, 0x01, keyReference}).sw;
  }
  // UPDATE BINARY at offset 0 with 128 (80 hex) equal bytes, so the fill value alone tells which
  // write reached the file.
  static Bytes UpdateSlot(std::uint8_t fill) {
    return Concat({0x00, 0xD6, 0x00, 0x00, 0x80}, Bytes(128, fill));
  }

  sim::SimToken token = sim::SimToken::Personalise({});
  TokenDriver driver{token};
};

TEST_F(SimTokenSmTest, SerialNumberTravelsUnderTheFixedKeySession) {
  ASSERT_EQ(driver.OpenSession(3, VELCSP_FIXED_SESSION_KEY), vel::kSwSuccess);
  // Case 2 because the command has no data, only the expected length 11 hex, which is 17.
  const Response reply = driver.SendProtected({0x80, 0x30, 0x00, 0x03, 0x11}, 2);
  ASSERT_EQ(reply.sw, vel::kSwSuccess);
  ASSERT_EQ(reply.data.size(), 17u);
  // The serial number is the last 8 of the 17 bytes; the first 9 are not checked.
  EXPECT_EQ(Bytes(reply.data.begin() + 9, reply.data.end()),
            (Bytes{0x00, 0x00, 0x00, 0x12, 0x34, 0xAB, 0xCD, 0xEF}));
}

TEST_F(SimTokenSmTest, PinProofReadsOneByteOfThePinCheckFile) {
  ASSERT_EQ(SelectPath(kPinCheckFile), vel::kSwSuccess);
  // The plain read fails on the same selected file, so the later success is owed to the session.
  EXPECT_EQ(driver.Send({0x00, 0xB0, 0x00, 0x00, 0x01}).sw, 0x6982);
  ASSERT_EQ(Mse(0x04, 1), vel::kSwSuccess);
  ASSERT_EQ(driver.OpenSession(1, "123456"), vel::kSwSuccess);
  ASSERT_EQ(driver.FreshChallenge(), vel::kSwSuccess);
  const Response reply = driver.SendProtected({0x00, 0xB0, 0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(reply.sw, vel::kSwSuccess);
  EXPECT_EQ(reply.data.size(), 1u);
}

TEST_F(SimTokenSmTest, ContainerWriteNeedsTheFixedKeySessionForWriting) {
  ASSERT_EQ(SelectPath(kContainerDir), vel::kSwSuccess);
  EXPECT_EQ(driver.Send(UpdateSlot(0x41)).sw, 0x6982);
  // A fixed-key session without the write purpose is not enough either.
  ASSERT_EQ(driver.OpenSession(3, VELCSP_FIXED_SESSION_KEY), vel::kSwSuccess);
  // The key is right and the wrapping valid; what is lacking is the write purpose set with P2 05
  // below.
  EXPECT_EQ(driver.SendProtected(UpdateSlot(0x41)).sw, 0x6982);

  ASSERT_EQ(Mse(0x05, 3), vel::kSwSuccess);
  ASSERT_EQ(driver.OpenSession(3, VELCSP_FIXED_SESSION_KEY), vel::kSwSuccess);
  ASSERT_EQ(driver.FreshChallenge(), vel::kSwSuccess);
  EXPECT_EQ(driver.SendProtected(UpdateSlot(0x41)).sw, vel::kSwSuccess);
  const Bytes content = *token.FileContent(0x1101);
  EXPECT_EQ(Bytes(content.begin(), content.begin() + 128), Bytes(128, 0x41));
}

TEST_F(SimTokenSmTest, AlteredMacIsRefusedAndNothingIsWritten) {
  ASSERT_EQ(SelectPath(kContainerDir), vel::kSwSuccess);
  ASSERT_EQ(Mse(0x05, 3), vel::kSwSuccess);
  ASSERT_EQ(driver.OpenSession(3, VELCSP_FIXED_SESSION_KEY), vel::kSwSuccess);
  // Taken before the attempt, because a refusal status alone would not show that the file was left
  // untouched.
  const Bytes before = *token.FileContent(0x1101);
  std::array<std::uint8_t, vel::kApduBufferSize> buffer{};
  const Bytes plain = UpdateSlot(0x42);
  std::copy(plain.begin(), plain.end(), buffer.begin());
  // Wraps in place, so the buffer has the full APDU size to leave room for the growth. The codec
  // is called directly because the MAC has to be altered between wrapping and sending.
  const int length = CAPDUtoSM(&driver.session, buffer.data(), static_cast<int>(plain.size()),
                               buffer.data());
  ASSERT_GT(length, 0);
  buffer[static_cast<std::size_t>(length) - 1] ^= 0x01;  // last MAC byte (case 3: no Le)
  // 6988 reports a bad protection object, unlike the 6982 given when a needed session is missing.
  EXPECT_EQ(driver.Send(Bytes(buffer.begin(), buffer.begin() + length)).sw, 0x6988);
  EXPECT_EQ(*token.FileContent(0x1101), before);
}

TEST_F(SimTokenSmTest, ResetEndsTheSession) {
  ASSERT_EQ(driver.OpenSession(3, VELCSP_FIXED_SESSION_KEY), vel::kSwSuccess);
  // Only the token forgets the session. The driver still holds key and IV and wraps the command as
  // before, so the refusal comes from the token.
  token.Reset();
  EXPECT_EQ(driver.SendProtected({0x80, 0x30, 0x00, 0x03, 0x11}, 2).sw, 0x6982);
}
}  // namespace
}  // namespace simtest
