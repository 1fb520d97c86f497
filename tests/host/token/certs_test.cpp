// Certificate sizes and reads, key-file presence and public-key files.
#include "token/certs.h"

#include <algorithm>
#include <memory>

#include "card/status.h"
#include "tests/host/token/token_test.h"

namespace vel::test {
namespace {
constexpr std::uint16_t kCertId = 0x0203;
const std::uint8_t kCertPath[] = {0x3F, 0x00, 0x15, 0x01, 0x02, 0x03};
const std::uint8_t kKeyPath[] = {0x3F, 0x00, 0x15, 0x01, 0x02, 0x01};
const std::uint8_t kMissingPath[] = {0x3F, 0x00, 0x15, 0x01, 0x02, 0x99};

// The filler repeats only every 256 bytes, and neighbouring 128-byte chunks differ by 80 hex at
// each position, so a chunk repeated or swapped with its neighbour is noticed. The header
// overwrites the first bytes and must not be longer than the file.
Bytes Certificate(std::size_t fileSize, Bytes header) {
  Bytes content(fileSize);
  for (std::size_t i = 0; i < fileSize; ++i) content[i] = static_cast<std::uint8_t>(i * 7);
  std::copy(header.begin(), header.end(), content.begin());
  return content;
}

TEST(DerCertSize, TakesTheLongFormsOnly) {
  const struct {
    Bytes header;
    int size;
  } cases[] = {
      {{0x30, 0x82, 0x04, 0xAC}, 1200}, {{0x30, 0x82, 0xFF, 0xFF}, 65539},
      {{0x30, 0x81, 0x80, 0x00}, 131},  {{0x30, 0x7F, 0x00, 0x00}, 0},
      {{0x30, 0x83, 0x01, 0x00}, 0},    {{0x31, 0x82, 0x04, 0xAC}, 0},
  };
  // The size includes the header: 30 82 04 AC is 1196 + 4 = 1200, and 30 81 80 is 128 + 3 = 131.
  // FF FF gives 65539, which no longer fits in 16 bits. A short-form length, a three-byte length
  // (83) and a tag other than 30 all give 0.
  for (const auto& c : cases) EXPECT_EQ(DerCertSize(c.header.data()), c.size);
}

class CertTest : public TokenTest {};

TEST_F(CertTest, CertificateOf1200BytesIsSizedAndReadInChunks) {
  const Bytes cert = Certificate(1200, {0x30, 0x82, 0x04, 0xAC});
  CreateTokenFile(kCertId, cert);

  std::uint32_t size = 0;
  ASSERT_EQ(Vel_TokenGetCertSize(handle_, kCertPath, sizeof kCertPath, &size), kTokenOk);
  EXPECT_EQ(size, 1200u);
  // Drops the commands recorded so far, so that only those of the certificate read are counted.
  Transport().Clear();
  Bytes read(size);
  ASSERT_EQ(Vel_TokenGetCert(handle_, kCertPath, sizeof kCertPath, read.data(), size), kTokenOk);
  EXPECT_EQ(read, cert);

  std::vector<int> lengths;
  // Byte 1 is the instruction, B0 for READ BINARY, and byte 4 the length asked for. Nine reads of
  // 128 make 1152, and the last one takes the remaining 48.
  for (const Bytes& apdu : SentApdus())
    if (apdu[1] == 0xB0) lengths.push_back(apdu[4]);
  EXPECT_EQ(lengths, (std::vector<int>{128, 128, 128, 128, 128, 128, 128, 128, 128, 48}));
}

// The header may claim more than the file and the caller's buffer hold: the
// size is reported as claimed, and a read never goes past the count given.
TEST_F(CertTest, HeaderClaimingMoreThanTheBufferDoesNotOverrun) {
  CreateTokenFile(kCertId, Certificate(300, {0x30, 0x82, 0x10, 0x00}));
  std::uint32_t size = 0;
  ASSERT_EQ(Vel_TokenGetCertSize(handle_, kCertPath, sizeof kCertPath, &size), kTokenOk);
  // The claimed 1000 hex plus the 4 header bytes, although the file has only 300 bytes.
  EXPECT_EQ(size, 0x1004u);

  // Allocated at exactly the count given, so a write beyond it leaves the allocation, where a
  // memory checker can report it.
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[300]);
  EXPECT_EQ(Vel_TokenGetCert(handle_, kCertPath, sizeof kCertPath, exact.get(), 300), kTokenOk);
  // With the claimed size as count, the read asks for 4100 bytes from a file of 300 and has to
  // fail.
  std::vector<std::uint8_t> claimed(size);
  EXPECT_EQ(Vel_TokenGetCert(handle_, kCertPath, sizeof kCertPath, claimed.data(), size),
            kTokenFailed);
}

TEST_F(CertTest, ShortFormHeaderHasSizeZero) {
  CreateTokenFile(kCertId, Certificate(64, {0x30, 0x3E}));
  // Starts at 77 to show that success really stores the 0. The header 30 3E does describe 62 + 2 =
  // 64 bytes, but the short form is still reported as 0.
  std::uint32_t size = 77;
  ASSERT_EQ(Vel_TokenGetCertSize(handle_, kCertPath, sizeof kCertPath, &size), kTokenOk);
  EXPECT_EQ(size, 0u);
}

TEST_F(CertTest, MissingFileAndBadArgumentsFail) {
  std::uint32_t size = 77;
  std::uint8_t buffer[16];
  EXPECT_EQ(Vel_TokenGetCertSize(handle_, kMissingPath, sizeof kMissingPath, &size), kTokenFailed);
  // On failure the caller's value stays as it was.
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(Vel_TokenGetCert(handle_, kMissingPath, sizeof kMissingPath, buffer, 16), kTokenFailed);
  EXPECT_EQ(Vel_TokenGetCert(handle_, kCertPath, 1, buffer, 16), kTokenFailed);
  EXPECT_EQ(Vel_TokenGetCert(handle_, nullptr, 6, buffer, 16), kTokenFailed);
  EXPECT_EQ(Vel_TokenGetCertSize(handle_, kCertPath, sizeof kCertPath, nullptr), kTokenFailed);
}

TEST_F(CertTest, FileExistsOnlyWhenItCanBeSelected) {
  CreateTokenFile(kCertId, Bytes(16));
  EXPECT_EQ(TokenFileExists(handle_, kCertPath, sizeof kCertPath), kTokenOk);
  EXPECT_EQ(TokenFileExists(handle_, kMissingPath, sizeof kMissingPath), kTokenFailed);
  EXPECT_EQ(TokenFileExists(handle_, nullptr, 0), kTokenFailed);
}

// A public-key file: the bit length, the modulus, the exponent, zeros.
Bytes PublicKeyFile(int bits) {
  Bytes file(kPublicKeyFileSize, 0);
  file[0] = static_cast<std::uint8_t>(bits);
  file[1] = static_cast<std::uint8_t>(bits >> 8);
  // From byte 2 on, each byte holds the low byte of its own offset, so a copied byte tells where
  // it came from. For 1024 bits the file starts 00 04, and the exponent at offset 130 reads 82 83
  // 84.
  for (int i = 2; i < kPublicKeyFileSize; ++i) file[i] = static_cast<std::uint8_t>(i);
  return file;
}

TEST_F(CertTest, PublicKeyOfMoreThan1024BitsIsRefusedWithNothingCopied) {
  const struct {
    int bits;
    bool refused;
  } cases[] = {{1024, false}, {512, false}, {1025, true},
               {1040, true},  {2048, true},  {65535, true}};
  // Created once; SetFile then replaces the content for each case.
  CreateTokenFile(0x0201, PublicKeyFile(1024));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    const Bytes file = PublicKeyFile(c.bits);
    SetFile(0x0201, file);
    // Both buffers have exactly the size the call may fill, and the EE pattern set below shows
    // which bytes were left alone.
    std::unique_ptr<std::uint8_t[]> modulus(new std::uint8_t[128]);
    std::unique_ptr<std::uint8_t[]> exponent(new std::uint8_t[4]);
    std::fill(modulus.get(), modulus.get() + 128, 0xEE);
    std::fill(exponent.get(), exponent.get() + 4, 0xEE);
    PublicKeyParts parts = {0, modulus.get(), exponent.get()};

    const int result = TokenReadPublicKey(handle_, kKeyPath, sizeof kKeyPath, &parts);
    // 512 bits use 64 of the 128 bytes, and the rest must still be EE. After a refusal all 128
    // must be.
    const int modulusBytes = c.refused ? 0 : c.bits / 8;
    EXPECT_EQ(result, c.refused ? kTokenFailed : kTokenOk);
    EXPECT_EQ(parts.BitLength, c.refused ? 0u : static_cast<std::uint32_t>(c.bits));
    EXPECT_TRUE(std::equal(modulus.get(), modulus.get() + modulusBytes, file.begin() + 2));
    EXPECT_TRUE(std::all_of(modulus.get() + modulusBytes, modulus.get() + 128,
                            [](std::uint8_t b) { return b == 0xEE; }));
    // The exponent directly follows the modulus, so its place moves with the key size: offset 130
    // for 1024 bits, 66 for 512. Three bytes are copied and the fourth is 0. On a refusal the
    // exponent is cleared to zeros, while the modulus buffer is not touched.
    const int exponentAt = 2 + modulusBytes;
    const Bytes expectedExponent =
        c.refused ? Bytes{0, 0, 0, 0}
                  : Bytes{file[exponentAt], file[exponentAt + 1], file[exponentAt + 2], 0};
    EXPECT_EQ(Bytes(exponent.get(), exponent.get() + 4), expectedExponent);
  }
}

TEST_F(CertTest, PublicKeyFailuresKeepTheirKind) {
  std::uint8_t modulus[128];
  // Filled with nines so that the check below can tell a cleared exponent from an untouched one.
  std::uint8_t exponent[4] = {9, 9, 9, 9};
  PublicKeyParts parts = {0, modulus, exponent};
  EXPECT_EQ(TokenReadPublicKey(handle_, kMissingPath, sizeof kMissingPath, &parts),
            kSwFileNotFound);
  EXPECT_EQ(Bytes(exponent, exponent + 4), (Bytes{0, 0, 0, 0}));
  // A failed transport gives the general kTokenFailed, while the missing file above keeps the
  // card's own status.
  Transport().QueueFailure();
  EXPECT_EQ(TokenReadPublicKey(handle_, kKeyPath, sizeof kKeyPath, &parts), kTokenFailed);
}
}  // namespace
}  // namespace vel::test
