// READ BINARY answered 9000 with fewer bytes than asked: every operation that
// reads slots or certificates fails instead of taking the unread rest of its
// buffer for token data, and writes nothing.
#include <functional>
#include <string>

#include "tests/host/token/token_test.h"
#include "token/certs.h"
#include "token/certwrite.h"

namespace vel::test {
namespace {
// Cuts the data of successful plain reads in half and runs token-layer calls against that. The
// fixture stores a named slot and a certificate first and installs the filter last, so the setup's
// own commands get whole answers. Each table row then makes one call, whose result and sent APDUs
// are checked, and the container directory is compared at the end.
constexpr std::uint16_t kCertId = 0x0203;
const std::uint8_t kCertPath[] = {0x3F, 0x00, 0x15, 0x01, 0x02, 0x03};

class ShortReadTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    SetSlotName(0, "present");
    Bytes cert(300, 0x5A);
    // A DER SEQUENCE header: 82 announces two length bytes, and 0x0128 is 296, which with the 4
    // header bytes gives the 300 stored. The length agrees with the file, so it gives no other
    // reason to fail.
    cert[0] = 0x30;
    cert[1] = 0x82;
    cert[2] = 0x01;
    cert[3] = 0x28;
    CreateTokenFile(kCertId, cert);
    // Plain reads keep their status word and lose the second half of their
    // data.
    Transport().SetResponseFilter([](const Bytes &command, Bytes &response) {
      if (command.size() < 2 || command[0] != 0x00 || command[1] != 0xB0) return;
      // A response of 130 bytes holds 128 of data; bytes 64 to 127 go and 66 remain. Below 4 bytes
      // there is at most one data byte, and the response passes unchanged.
      if (response.size() < 4 || response[response.size() - 2] != 0x90) return;
      const std::size_t data = response.size() - 2;
      response.erase(response.begin() + static_cast<long>(data / 2), response.end() - 2);
    });
    Transport().Clear();
  }
};

TEST_F(ShortReadTest, SlotAndCertificateReadsFailAndWriteNothing) {
  const Bytes directoryBefore = File(kContainerFileId);
  const struct {
    const char *name;
    std::function<int()> call;
    int result;
  } cases[] = {
      {"find",
       [&] {
         ContainerRecord r{};
         return Vel_TokenFindCon(handle_, "present", &r);
       },
       kTokenFailed},
      {"peek",
       [&] {
         char n[65] = "untouched";
         const int rv = TokenPeekContainer(handle_, 1, n);
         EXPECT_STREQ(n, "untouched");
         return rv;
       },
       kTokenEndOfList},
      {"list",
       [&] {
         char n[65] = "untouched";
         const int rv = Vel_TokenListContainer(handle_, 1, n, nullptr);
         EXPECT_STREQ(n, "untouched");
         return rv;
       },
       kTokenEndOfList},
      {"create",
       [&] {
         ContainerRecord r{};
         return Vel_TokenCreateCon(handle_, "new", &r);
       },
       kTokenFailed},
      {"delete an unknown name", [&] { return TokenDeleteCon(handle_, "unknown"); }, kTokenFailed},
      {"certificate",
       [&] {
         Bytes b(300);
         return Vel_TokenGetCert(handle_, kCertPath, 6, b.data(), 300);
       },
       kTokenFailed},
      {"certificate size",
       [&] {
         std::uint32_t size = 77;
         const int rv = Vel_TokenGetCertSize(handle_, kCertPath, 6, &size);
         EXPECT_EQ(size, 77u);
         return rv;
       },
       kTokenFailed},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Transport().Clear();
    EXPECT_EQ(c.call(), c.result);
    for (const Bytes &apdu : SentApdus()) EXPECT_NE(apdu[1], 0xD6) << "nothing is written";
  }
  EXPECT_EQ(File(kContainerFileId), directoryBefore);
}
}  // namespace
}  // namespace vel::test
