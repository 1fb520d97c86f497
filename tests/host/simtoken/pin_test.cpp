// PIN counters, verification, change and rewrite on the simulated token.
#include <gtest/gtest.h>

#include "card/status.h"
#include "token_driver.h"

namespace simtest {
namespace {
// SELECT by path: four bytes of path, folder 1501 and then file 1102.
const Bytes kSelectPinCheckFile = {0x00, 0xA4, 0x08, 0x00, 0x04, 0x15, 0x01, 0x11, 0x02};
// Under a data-case session the Le travels as an Lc with one zero data byte.
const Bytes kReadOneByte = {0x00, 0xB0, 0x00, 0x00, 0x01, 0x00};

// P2 carries the key reference and Lc the PIN length, so key 1 with "4321" gives 00 20 00 01 04 34
// 33 32 31. An empty PIN would give Lc 0, the form the tests send to query the counter.
Bytes VerifyCommand(std::uint8_t keyReference, const std::string& pin) {
  Bytes command = {0x00, 0x20, 0x00, keyReference, static_cast<std::uint8_t>(pin.size())};
  command.insert(command.end(), pin.begin(), pin.end());
  return command;
}

// The old and new PIN travel in one field with FF between them, a value no digit has, and Lc
// counts that separator: "123456" to "4321" gives 6 + 1 + 4 = 11.
Bytes ChangeCommand(std::uint8_t keyReference, const std::string& oldPin, const std::string& newPin) {
  Bytes command = {0x00, 0x24, 0x00, keyReference,
                   static_cast<std::uint8_t>(oldPin.size() + 1 + newPin.size())};
  command.insert(command.end(), oldPin.begin(), oldPin.end());
  command.push_back(0xFF);
  command.insert(command.end(), newPin.begin(), newPin.end());
  return command;
}

// The PIN proof: a protected 1-byte read of the PIN check file.
int ProveUserPin(TokenDriver& driver, const std::string& pin) {
  EXPECT_EQ(driver.Send(kSelectPinCheckFile).sw, vel::kSwSuccess);
  // Opening succeeds even with a wrong or blocked PIN, because the PIN only goes into the session
  // key and is not sent. The token's verdict comes with the protected read, so that status is the
  // one returned. EXPECT is used because gtest's ASSERT macros need a void function.
  EXPECT_EQ(driver.OpenSession(1, pin), vel::kSwSuccess);
  return driver.SendProtected(kReadOneByte).sw;
}

TEST(SimTokenPinTest, WrongPinSessionCostsATryUntilThePinBlocks) {
  sim::SimToken token = sim::SimToken::Personalise({});
  TokenDriver driver(token);
  // Two tries left means two wrong proofs reach the block, without running through all ten.
  token.SetTriesLeft(1, 2);

  EXPECT_EQ(ProveUserPin(driver, "000000"), vel::kSwWrongPinMac);
  EXPECT_EQ(token.TriesLeft(1), 1);
  // A VERIFY with Lc 0 presents no PIN and costs no try. The low digit of 63Cx is the number of
  // tries left, here 1.
  EXPECT_EQ(driver.Send({0x00, 0x20, 0x00, 0x01, 0x00}).sw, 0x63C1);

  EXPECT_EQ(ProveUserPin(driver, "000000"), vel::kSwWrongPinMac);
  EXPECT_EQ(token.TriesLeft(1), 0);
  EXPECT_EQ(driver.Send({0x00, 0x20, 0x00, 0x01, 0x00}).sw, vel::kSwPinBlocked);
  // Once blocked, not even the right PIN opens a session.
  EXPECT_EQ(ProveUserPin(driver, "123456"), vel::kSwPinBlocked);
  // Blocking the user PIN leaves the counter of key 2 at its full 10.
  EXPECT_EQ(token.TriesLeft(2), 10);
}

TEST(SimTokenPinTest, RightPinSessionRestoresTheCounter) {
  sim::SimToken token = sim::SimToken::Personalise({});
  TokenDriver driver(token);
  token.SetTriesLeft(1, 3);
  EXPECT_EQ(ProveUserPin(driver, "123456"), vel::kSwSuccess);
  // Success restores the full limit of 10; it does not merely add one to the 3.
  EXPECT_EQ(token.TriesLeft(1), 10);
}

TEST(SimTokenPinTest, RetryLimitFollowsFlagsByteFour) {
  const struct {
    std::uint8_t code;
    int sw;
  } cases[] = {{0, 0x63CA}, {1, 0x63C6}, {2, 0x63CA}};
  // Each code needs a newly personalised token. The low digit of the answer is the limit: 63CA is
  // 10 tries, 63C6 is 6, and both PINs follow the same code.
  for (const auto& c : cases) {
    sim::Personalisation personalisation;
    personalisation.retryLimitCode = c.code;
    sim::SimToken token = sim::SimToken::Personalise(personalisation);
    TokenDriver driver(token);
    EXPECT_EQ(driver.Send({0x00, 0x20, 0x00, 0x01, 0x00}).sw, c.sw) << "code " << int(c.code);
    EXPECT_EQ(driver.Send({0x00, 0x20, 0x00, 0x02, 0x00}).sw, c.sw) << "code " << int(c.code);
  }
}

TEST(SimTokenPinTest, VerifyAndChangeCountWrongPinsAndResetOnSuccess) {
  sim::SimToken token = sim::SimToken::Personalise({});
  TokenDriver driver(token);
  // The counter for key 1 runs 10, 9, 8 through these two failures, because a change with a wrong
  // old PIN draws on the same counter as VERIFY. The successful change then puts it back to 10.
  EXPECT_EQ(driver.Send(VerifyCommand(1, "654321")).sw, 0x63C9);
  EXPECT_EQ(driver.Send(ChangeCommand(1, "654321", "4321")).sw, 0x63C8);
  EXPECT_EQ(driver.Send(ChangeCommand(1, "123456", "4321")).sw, vel::kSwSuccess);
  EXPECT_EQ(token.TriesLeft(1), 10);
  // After the change the former PIN counts as wrong, so it costs a try from the restored 10.
  EXPECT_EQ(driver.Send(VerifyCommand(1, "123456")).sw, 0x63C9);
  EXPECT_EQ(driver.Send(VerifyCommand(1, "4321")).sw, vel::kSwSuccess);
  EXPECT_EQ(ProveUserPin(driver, "4321"), vel::kSwSuccess);
  // The SO PIN is its own.
  EXPECT_EQ(driver.Send(VerifyCommand(2, "12345678")).sw, vel::kSwSuccess);
}

TEST(SimTokenPinTest, PinObjectRewriteNeedsASessionOfThatPin) {
  sim::SimToken token = sim::SimToken::Personalise({});
  TokenDriver driver(token);
  const std::string newPin = "87654321";
  // Class 0C marks the command as protected. Lc is 13 plus the PIN length, because twelve fixed
  // bytes and the length byte precede the PIN: 13 + 8 = 21 here.
  Bytes rewrite = {0x0C, 0x24, 0x01, 0x02, static_cast<std::uint8_t>(13 + newPin.size()),
                   0x01, 0x00, 0x10, 0x01, 0x02, 0x02, 0x00, 0x00, 0x00, 0xE5, 0x0A, 0x0A,
                   static_cast<std::uint8_t>(newPin.size())};
  rewrite.insert(rewrite.end(), newPin.begin(), newPin.end());
  // Differs from the protected form only in the class byte, so its refusal is due to the missing
  // protection and not to the data.
  Bytes plainRewrite = rewrite;
  plainRewrite[0] = 0x00;

  ASSERT_EQ(driver.Send({0x00, 0xA4, 0x00, 0x0C, 0x00}).sw, vel::kSwSuccess);
  EXPECT_EQ(driver.Send(plainRewrite).sw, 0x6982);
  ASSERT_EQ(driver.OpenSession(1, "123456"), vel::kSwSuccess);
  // A valid session is not enough: one keyed with PIN 1 may not rewrite the object of PIN 2.
  EXPECT_EQ(driver.SendProtected(rewrite).sw, 0x6982);

  ASSERT_EQ(driver.OpenSession(2, "12345678"), vel::kSwSuccess);
  EXPECT_EQ(driver.SendProtected(rewrite).sw, vel::kSwSuccess);
  // Verifying with the new PIN shows that the rewrite took effect, beyond the success status.
  EXPECT_EQ(driver.Send(VerifyCommand(2, newPin)).sw, vel::kSwSuccess);
}
}  // namespace
}  // namespace simtest
