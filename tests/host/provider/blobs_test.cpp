// Key blobs: every field read only when the blob holds it, the PUBLICKEYBLOB
// the provider builds, the 1024-bit PRIVATEKEYBLOB body and the SIMPLEBLOB.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "provider/blobs.h"
#include "provider/codes.h"
#include "tests/host/pin/rsa_oracle.h"

namespace {
using vel::test::Bytes;

// Writes the least significant byte first whatever the host's own order, so 65537 becomes 01 00 01
// 00.
void PutLe32(Bytes* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void Append(Bytes* out, const Bytes& part) { out->insert(out->end(), part.begin(), part.end()); }

// RSAPUBKEY and the key parts in PRIVATEKEYBLOB order.
Bytes PrivateBody(const vel::test::OracleKey& key, std::uint32_t magic, std::uint32_t exponent) {
  // For a 1024-bit key the body is 12 bytes of fixed fields, a 128-byte modulus, five CRT parts of
  // 64 bytes and a 128-byte private exponent, 588 bytes in all. The magic and the exponent come
  // from the caller, so a test can make one of them wrong while the key parts stay good.
  Bytes body;
  PutLe32(&body, magic);
  PutLe32(&body, static_cast<std::uint32_t>(key.bits));
  PutLe32(&body, exponent);
  // The parts carry no lengths of their own, so a reader finds them by order and key size alone.
  // The private exponent comes last, which lets a body be cut before it without moving another
  // part.
  for (const Bytes* part : {&key.modulus, &key.prime1, &key.prime2, &key.exponent1, &key.exponent2,
                            &key.coefficient, &key.privateExponent})
    Append(&body, *part);
  return body;
}

TEST(BlobsTest, HeaderNeedsEightBytes) {
  // The algorithm is the last four bytes, least significant first: 00 24 00 00 reads as 0x2400.
  const Bytes blob = {6, 2, 0, 0, 0x00, 0x24, 0, 0};
  vel::BlobHeader header{};
  EXPECT_FALSE(vel::ReadBlobHeader(blob.data(), 7, &header));
  ASSERT_TRUE(vel::ReadBlobHeader(blob.data(), 8, &header));
  EXPECT_EQ(header.Type, vel::kBlobTypePublicKey);
  EXPECT_EQ(header.Version, 2);
  EXPECT_EQ(header.Algorithm, vel::kCalgRsaSign);
}

TEST(BlobsTest, PublicKeyBlobRoundTrip) {
  Bytes modulus(128);
  // Since 7 is odd, the 128 values are all different modulo 256, so a modulus that was shifted or
  // reversed on its way through the blob could not compare equal.
  for (int i = 0; i < 128; ++i) modulus[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const Bytes blob = vel::BuildPublicKeyBlob(vel::kCalgRsaKeyx, 1024, modulus.data(), 65537);
  ASSERT_EQ(blob.size(), 148u);
  // The 20 bytes are the 8-byte blob header, the magic, the bit length (1024 is 00 04 00 00) and
  // the exponent. With the 128 modulus bytes they make the 148 checked above.
  const Bytes header = {6,   2,   0,    0,    0x00, 0xA4, 0,    0,    'R',  'S',
                        'A', '1', 0x00, 0x04, 0,    0,    0x01, 0x00, 0x01, 0x00};
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 20), header);
  vel::PublicKeyBlobView view{};
  ASSERT_EQ(vel::ParsePublicKeyBlob(blob.data(), blob.size(), &view), 0u);
  EXPECT_EQ(view.BitLength, 1024u);
  EXPECT_EQ(view.Exponent, 65537u);
  EXPECT_EQ(Bytes(view.Modulus, view.Modulus + view.ModulusLength), modulus);
  // A key with no modulus (a session key) gives the 20 header bytes.
  EXPECT_EQ(vel::BuildPublicKeyBlob(0x6801, 0, nullptr, 65537).size(), 20u);
  // A bit length that is no multiple of 8 is rounded up to whole bytes: 1023 bits still take 128,
  // plus the 20 in front.
  EXPECT_EQ(vel::PublicKeyBlobLength(1023), 148u);
}

TEST(BlobsTest, PublicKeyBlobShorterThanItsModulusIsRefused) {
  Bytes blob = vel::BuildPublicKeyBlob(vel::kCalgRsaSign, 1024, Bytes(128, 1).data(), 65537);
  vel::PublicKeyBlobView view{};
  // One byte short of the modulus here, and one byte short of the fixed fields in the next check.
  EXPECT_EQ(vel::ParsePublicKeyBlob(blob.data(), 147, &view), vel::kNteBadData);
  EXPECT_EQ(vel::ParsePublicKeyBlob(blob.data(), 19, &view), vel::kNteBadData);
  // The bit length sits at offsets 12 to 15, and 1024 has its only nonzero byte at 13, so clearing
  // these two makes it zero.
  blob[12] = blob[13] = 0;  // no bits
  EXPECT_EQ(vel::ParsePublicKeyBlob(blob.data(), blob.size(), &view), vel::kNteBadData);
  // Together with the zeroed low bytes this claims a modulus of 8192 bytes, far more than the
  // 148-byte blob holds.
  blob[14] = 0x01;  // 65536 bits
  EXPECT_EQ(vel::ParsePublicKeyBlob(blob.data(), blob.size(), &view), vel::kNteBadData);
}

TEST(BlobsTest, PrivateKeyBodyGivesTheTokensParts) {
  const vel::test::OracleKey key = vel::test::GenerateOracleKey(1024);
  const Bytes body = PrivateBody(key, vel::kRsa2Magic, 65537);
  vel::PrivateKeyMaterial parsed;
  ASSERT_EQ(vel::ParsePrivateKeyBody(body.data(), body.size(), &parsed), 0u);
  const PublicKeyParts pub = parsed.PublicParts();
  EXPECT_EQ(pub.BitLength, 1024u);
  EXPECT_EQ(Bytes(pub.Modulus, pub.Modulus + 128), key.modulus);
  EXPECT_EQ(Bytes(pub.Exponent, pub.Exponent + 4), (Bytes{1, 0, 1, 0}));
  const RsaPrivateParts priv = parsed.PrivateParts();
  EXPECT_EQ(Bytes(priv.Prime1, priv.Prime1 + 64), key.prime1);
  EXPECT_EQ(Bytes(priv.Prime2, priv.Prime2 + 64), key.prime2);
  EXPECT_EQ(Bytes(priv.Exponent1, priv.Exponent1 + 64), key.exponent1);
  EXPECT_EQ(Bytes(priv.Exponent2, priv.Exponent2 + 64), key.exponent2);
  EXPECT_EQ(Bytes(priv.Coefficient, priv.Coefficient + 64), key.coefficient);
  // The body does carry the private exponent, yet the parsed key shows 128 zeros: the parser does
  // not hand the value on, and the CRT parts have to serve instead.
  EXPECT_EQ(Bytes(priv.PrivateExponent, priv.PrivateExponent + 128), Bytes(128, 0));
  // The private exponent is not needed: the body may end after the coefficient.
  vel::PrivateKeyMaterial shorter;
  // 588 - 128 leaves 460 bytes, just the fixed fields, the modulus and the five CRT parts.
  EXPECT_EQ(vel::ParsePrivateKeyBody(body.data(), body.size() - 128, &shorter), 0u);
}

TEST(BlobsTest, PrivateKeyBodyChecks) {
  const vel::test::OracleKey key = vel::test::GenerateOracleKey(1024);
  const vel::test::OracleKey small = vel::test::GenerateOracleKey(512);
  const Bytes good = PrivateBody(key, vel::kRsa2Magic, 65537);
  // The length is kept apart from the body so that a case can announce fewer bytes than its buffer
  // holds. A wrong magic or exponent gives the bad-type code; a wrong size gives the bad-data
  // code. The 512-bit body is complete at its 300 bytes and is refused all the same, as the parser
  // takes 1024-bit keys.
  const struct {
    Bytes body;
    std::size_t length;
    std::uint32_t expected;
  } cases[] = {
      {PrivateBody(key, vel::kRsa1Magic, 65537), good.size(), vel::kNteBadType},
      {PrivateBody(key, vel::kRsa2Magic, 3), good.size(), vel::kNteBadType},
      {PrivateBody(small, vel::kRsa2Magic, 65537), 12 + 64 + 5 * 32 + 64, vel::kNteBadData},
      {good, 12 + 128 + 5 * 64 - 1, vel::kNteBadData},  // cut inside the coefficient
      {good, 11, vel::kNteBadData},
  };
  for (const auto& c : cases) {
    vel::PrivateKeyMaterial parsed;
    EXPECT_EQ(vel::ParsePrivateKeyBody(c.body.data(), c.length, &parsed), c.expected);
  }
}

TEST(BlobsTest, SimpleBlobHoldsOneBlockAfterItsHeader) {
  Bytes blob(12 + 128, 0x5A);
  const std::uint8_t* key = nullptr;
  std::size_t length = 0;
  ASSERT_EQ(vel::SimpleBlobKey(blob.data(), blob.size(), &key, &length), 0u);
  // The result points into the blob and is no copy, so it must not be used after the push_back
  // below, which may move the buffer.
  EXPECT_EQ(key, blob.data() + 12);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(vel::SimpleBlobKey(blob.data(), 12, &key, &length), vel::kNteBadData);
  // The size must match exactly: 141 bytes are refused just as a header with no block is.
  blob.push_back(0);
  EXPECT_EQ(vel::SimpleBlobKey(blob.data(), blob.size(), &key, &length), vel::kNteBadData);

  // Two algorithm fields follow the first four bytes: 0x6801 for the wrapped key, then 0xA400 for
  // the key that wrapped it. The builder must take over all 12 bytes unchanged.
  const Bytes header = {1, 2, 0, 0, 0x01, 0x68, 0, 0, 0x00, 0xA4, 0, 0};
  const Bytes wrapped(128, 0xC3);
  const Bytes rebuilt = vel::BuildSimpleBlob(header.data(), wrapped.data(), wrapped.size());
  ASSERT_EQ(rebuilt.size(), 140u);
  EXPECT_EQ(Bytes(rebuilt.begin(), rebuilt.begin() + 12), header);
  EXPECT_EQ(Bytes(rebuilt.begin() + 12, rebuilt.end()), wrapped);
}
TEST(BlobsTest, EveryCutOfAGoodBlobIsReadWithinItsLength) {
  // Each cut is copied into a buffer of exactly its size: a read past it is
  // an AddressSanitizer failure.
  const vel::test::OracleKey key = vel::test::GenerateOracleKey(1024);
  const Bytes body = PrivateBody(key, vel::kRsa2Magic, 65537);
  const Bytes publicBlob =
      vel::BuildPublicKeyBlob(vel::kCalgRsaSign, 1024, key.modulus.data(), vel::kRsaExponent);
  // Starts at zero, where the vector is empty and its data pointer may be null, and ends with the
  // whole body.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    const Bytes part(body.begin(), body.begin() + cut);
    vel::PrivateKeyMaterial parsed;
    // True from 460 bytes on, so every cut inside the trailing private exponent still parses.
    const bool whole = cut >= 12 + 128 + 5 * 64;
    EXPECT_EQ(vel::ParsePrivateKeyBody(part.data(), part.size(), &parsed) == 0, whole) << cut;
  }
  for (std::size_t cut = 0; cut <= publicBlob.size(); ++cut) {
    const Bytes part(publicBlob.begin(), publicBlob.begin() + cut);
    vel::PublicKeyBlobView view{};
    vel::BlobHeader header{};
    EXPECT_EQ(vel::ReadBlobHeader(part.data(), part.size(), &header), cut >= 8) << cut;
    // A public blob has no optional tail, so only the full 148 bytes parse, while its header can
    // be read from 8 bytes on.
    EXPECT_EQ(vel::ParsePublicKeyBlob(part.data(), part.size(), &view) == 0, cut == 148) << cut;
  }
}
}  // namespace
