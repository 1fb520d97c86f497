// Session steps against a scripted token: the MANAGE SECURITY ENVIRONMENT
// that carries the host random, the key derived from it, and the record.
#include "card/session.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "card/digest.h"
#include "card/status.h"
#include "tests/host/cardcmd/card_script.h"

namespace vel::test {
namespace {
// Checks the session functions byte by byte, with ScriptedCardTest recording the commands and
// supplying the answers. The derivation tests take the host random out of the recorded command and
// recompute or compare with it, since the caller never sees that random. The opening tests queue a
// challenge or a refusal and then inspect the record. A test that queues no answer gets 90 00.
constexpr DeviceHandle kHandle = 3;
const std::uint8_t kPin[] = {'1', '2', '3', '4', '5', '6'};
// The length byte 0x0E counts 14 bytes: 95 01 01 makes 3, 94 09 02 makes 3, and the 8 random bytes
// that follow complete it. The inner 09 covers the 02 and the random.
const Bytes kMseHead = {0x00, 0x22, 0xF1, 0x00, 0x0E, 0x95, 0x01, 0x01, 0x94, 0x09, 0x02};

using SessionTest = ScriptedCardTest;

// The host random as the token saw it: the last 8 bytes of the command.
Bytes HostRandomOf(const Bytes& command) { return Bytes(command.end() - 8, command.end()); }

TEST_F(SessionTest, DerivedKeyIsTheHmacOfTheRandomSentToTheToken) {
  std::array<std::uint8_t, 20> key{};
  int keyLength = 0;
  ASSERT_EQ(DeriveSessionKey(kHandle, kKeyRefUserPin, kPin, sizeof kPin, key.data(), &keyLength),
            kSwSuccess);
  ASSERT_EQ(commands_.size(), 1u);
  ASSERT_EQ(commands_[0].size(), kMseHead.size() + 8);
  EXPECT_EQ(Bytes(commands_[0].begin(), commands_[0].begin() + kMseHead.size()), kMseHead);

  const Bytes random = HostRandomOf(commands_[0]);
  std::uint8_t digest[kDigestSize];
  ASSERT_EQ(hmac_sha(random.data(), 8, kPin, sizeof kPin, digest), 1);
  EXPECT_EQ(keyLength, kSessionKeySize);
  // The session key is the first 16 bytes of the digest; the rest of the digest is dropped.
  EXPECT_EQ(Bytes(key.begin(), key.begin() + kSessionKeySize), Bytes(digest, digest + 16));
}

TEST_F(SessionTest, HostRandomDiffersBetweenDerivationsInTheSameSecond) {
  std::uint8_t key[20];
  int keyLength = 0;
  DeriveSessionKey(kHandle, kKeyRefUserPin, kPin, sizeof kPin, key, &keyLength);
  DeriveSessionKey(kHandle, kKeyRefUserPin, kPin, sizeof kPin, key, &keyLength);
  // Both derivations must have reached the token before their randoms can be compared. A generator
  // seeded from a clock in whole seconds would repeat itself here.
  ASSERT_EQ(commands_.size(), 2u);
  EXPECT_NE(HostRandomOf(commands_[0]), HostRandomOf(commands_[1]));
}

TEST_F(SessionTest, DeriveWithGivenRandomSendsItAndStopsOnARefusal) {
  const Bytes random = {1, 2, 3, 4, 5, 6, 7, 8};
  std::array<std::uint8_t, 20> key{};
  // Neither -1 nor the zeroed key can result from a successful derivation, so both show below that
  // a refusal wrote nothing.
  int keyLength = -1;
  Answer({0x6A, 0x88});
  EXPECT_EQ(DeriveSessionKeyWith(kHandle, kKeyRefUserPin, random.data(), kPin, sizeof kPin,
                                 key.data(), &keyLength),
            0x6A88);
  EXPECT_EQ(commands_, std::vector<Bytes>({Concat({kMseHead, random})}));
  EXPECT_EQ(keyLength, -1);
  EXPECT_EQ(key, (std::array<std::uint8_t, 20>{}));
}

TEST_F(SessionTest, OpenFillsTheRecordFromTheChallengeAndCloseClearsIt) {
  const std::uint8_t key[kSessionKeySize] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const Bytes challenge = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
  Answer(Concat({challenge, {0x90, 0x00}}));
  SmSession session{};
  ASSERT_EQ(OpenSmSession(kHandle, &session, key, kSessionKeySize), kSwSuccess);
  EXPECT_EQ(commands_, std::vector<Bytes>({{0x00, 0x84, 0x00, 0x00, 0x08}}));

  EXPECT_EQ(session.Reserved0, 0);
  EXPECT_EQ(session.PaddingIndicator, 1);
  EXPECT_EQ(session.SmClaBits, 0x0C);
  EXPECT_EQ(session.CommandCase, 3);
  EXPECT_EQ(session.Reserved1, 1);
  EXPECT_EQ(session.MacPrefix, 0);
  ASSERT_NE(session.SessionKey, nullptr);
  ASSERT_NE(session.KeyCopy, nullptr);
  ASSERT_NE(session.Iv, nullptr);
  // The two keys must lie in separate buffers with equal contents, so a change to one leaves the
  // other intact.
  EXPECT_NE(session.SessionKey, session.KeyCopy);
  EXPECT_EQ(std::memcmp(session.SessionKey, key, kSessionKeySize), 0);
  EXPECT_EQ(std::memcmp(session.KeyCopy, key, kSessionKeySize), 0);
  // The 8 challenge bytes fill the first half of the IV and zeros the second.
  EXPECT_EQ(Bytes(session.Iv, session.Iv + 16), Concat({challenge, Bytes(8, 0)}));

  EXPECT_EQ(CloseSmSession(&session), kSwSuccess);
  EXPECT_EQ(session.SessionKey, nullptr);
  EXPECT_EQ(session.KeyCopy, nullptr);
  EXPECT_EQ(session.Iv, nullptr);
}

TEST_F(SessionTest, FailedChallengeLeavesTheRecordUntouched) {
  const std::uint8_t key[kSessionKeySize] = {};
  SmSession session;
  // A fixed pattern makes a stray write visible. It also leaves the pointers meaningless, so this
  // record must not be passed to CloseSmSession.
  std::memset(&session, 0x5A, sizeof session);
  SmSession before = session;
  Answer({0x69, 0x85});
  EXPECT_EQ(OpenSmSession(kHandle, &session, key, kSessionKeySize), 0x6985);
  EXPECT_EQ(std::memcmp(&session, &before, sizeof session), 0);
}
}  // namespace
}  // namespace vel::test
