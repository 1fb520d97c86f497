// Sessions against the simulated token: a fixed-key session reads the serial
// number, and a user-PIN session proves the PIN or fails its MAC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card/apdu.h"
#include "card/session.h"
#include "card/status.h"
#include "device/device.h"
#include "tests/host/common/sim_fixture.h"

namespace vel::test {
namespace {
// Each test derives a key from a secret, opens a session with it and sends a protected command,
// whose status shows whether the token accepted the session. OpenSession joins derivation and
// opening. The PIN test first selects a file and sets two security environments, the second
// carrying a host random, and gives the session a fresh challenge just before the read.
constexpr int kSecurityEnvironmentProof = 0x04;
constexpr int kSecurityEnvironmentEstablish = 0x00;
constexpr int kHostRandomLead = 0x02;
const std::uint8_t kPinCheckFile[] = {0x15, 0x01, 0x11, 0x02};

class SimSessionTest : public SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    const std::string name = TokenName(0);
    ASSERT_EQ(Vel_OpenDev(name.data(), static_cast<int>(name.size()), &handle_), 0);
    ASSERT_NE(handle_, 0u);
  }

  // Derives a key for the key reference and secret, then opens the session.
  int OpenSession(int keyReference, const std::string& secret, SmSession* session) {
    // The buffer is larger than the key: keyLength reports the part in use, and that length goes
    // on to OpenSmSession.
    std::uint8_t key[20];
    int keyLength = 0;
    const int derived = DeriveSessionKey(handle_, keyReference,
                                         reinterpret_cast<const std::uint8_t*>(secret.data()),
                                         static_cast<int>(secret.size()), key, &keyLength);
    // A refused derivation returns its own card status and leaves the record unopened, so there is
    // nothing to close.
    if (derived != kSwSuccess) return derived;
    return OpenSmSession(handle_, session, key, keyLength);
  }

  DeviceHandle handle_ = 0;
};

TEST_F(SimSessionTest, FixedKeySessionReadsTheSerialNumber) {
  SmSession session{};
  ASSERT_EQ(OpenSession(kKeyRefFixed, FixedSessionKey(), &session), kSwSuccess);
  // Opening sets CommandCase to 3, so this has to come after OpenSession or it would be
  // overwritten.
  session.CommandCase = 2;
  // Room for 16 characters and a zero byte; the zero fill leaves an empty string if the call
  // writes nothing.
  char text[17] = {};
  EXPECT_EQ(VelKa_GetSn(handle_, 0x03, text, &session), kSwSuccess);
  CloseSmSession(&session);
  std::string serial;
  Service().WithToken(TokenName(0), [&](sim::SimToken& token) { serial = token.SerialHex(); });
  EXPECT_EQ(std::string(text), serial);
}

struct PinCase {
  // Also becomes the test name's suffix, so it must be unique and hold just letters, digits and
  // underscores.
  const char* name;
  std::string pin;
  int status;
};

void PrintTo(const PinCase& c, std::ostream* out) { *out << c.name; }

class SimPinSessionTest : public SimSessionTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(SimPinSessionTest, ProtectedReadShowsWhetherThePinWasRight) {
  std::uint8_t random[8];
  ASSERT_EQ(FillRandom(random, sizeof random), 0);
  ASSERT_EQ(SelectPath(handle_, kPinCheckFile, sizeof kPinCheckFile, nullptr), kSwSuccess);
  ASSERT_EQ(SetSecurityEnvironment(handle_, kSecurityEnvironmentProof, kKeyRefUserPin, nullptr, 0,
                                   kHostRandomLead, nullptr),
            kSwSuccess);
  ASSERT_EQ(SetSecurityEnvironment(handle_, kSecurityEnvironmentEstablish, kKeyRefUserPin, random,
                                   sizeof random, kHostRandomLead, nullptr),
            kSwSuccess);
  SmSession session{};
  ASSERT_EQ(OpenSession(kKeyRefUserPin, GetParam().pin, &session), kSwSuccess);
  std::uint8_t challenge[8];
  ASSERT_EQ(GetChallenge(handle_, challenge, sizeof challenge, nullptr), kSwSuccess);
  // Opening already put an earlier challenge here. The newer one replaces those 8 bytes, while the
  // other 8 of the 16-byte IV stay zero.
  std::memcpy(session.Iv, challenge, sizeof challenge);
  std::uint8_t byte = 0;
  EXPECT_EQ(ReadBinary(handle_, 0, &byte, 1, &session), GetParam().status);
  CloseSmSession(&session);
}

INSTANTIATE_TEST_SUITE_P(Pins, SimPinSessionTest,
                         ::testing::Values(PinCase{"right_pin", "123456", kSwSuccess},
                                           PinCase{"wrong_pin", "654321", kSwWrongPinMac}),
                         [](const auto& info) { return std::string(info.param.name); });
}  // namespace
}  // namespace vel::test
