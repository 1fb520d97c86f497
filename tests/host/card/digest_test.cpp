// The token digest (SHA-1 with its own final-block length rule) and the HMAC
// built on it, against published check values and OpenSSL's compression.
#include <gtest/gtest.h>

#include <random>

#include "card/digest.h"
#include "card_vectors.h"
#include "oracle.h"

namespace {
using oracle::Bytes;

// A message of length 0 is a valid argument here, and data() may then be null. The result has to
// come out at 20 bytes, because it is compared with oracle digests of that size.
Bytes Digest(const Bytes& message) {
  Bytes digest(vel::kDigestSize);
  vel::TokenDigest(message.data(), static_cast<int>(message.size()), digest.data());
  return digest;
}

// Takes two digits per step and stops at the terminator, so an odd last digit is dropped.
Bytes FromHex(const char* hex) {
  Bytes out;
  for (; hex[0] && hex[1]; hex += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex, 2), nullptr, 16)));
  return out;
}

// The seed fixes the bytes, so a failing length can be reproduced; each generator word gives its
// low 8 bits.
Bytes Pattern(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(TokenDigest, CheckValues) {
  EXPECT_EQ(Digest(Bytes{'a', 'b', 'c'}), FromHex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  // 64 bytes are one whole block, hashed with no padding. 100 bytes leave 36, so the last block
  // ends in 8 * 36 = 288, where plain SHA-1 would put 800.
  EXPECT_EQ(Digest(Bytes(64, 'a')), FromHex("da4968eb2e377c1f884e8f5283524bebe74ebdbd"));
  EXPECT_EQ(Digest(Bytes(100, 'a')), FromHex("097821b95d4dc5396a1988ac3a41b62a881ecae6"));
}

// Below 64 bytes the bytes left over are the whole message, so 8 * r is also the SHA-1 length.
// Lengths 56 to 63 include the case where the padding spills into a second block.
TEST(TokenDigest, EqualsSha1BelowOneBlock) {
  for (std::size_t n = 0; n < 64; ++n) {
    const Bytes message = Pattern(n, static_cast<unsigned>(n));
    EXPECT_EQ(Digest(message), oracle::Sha1(message)) << n;
  }
}

TEST(TokenDigest, WholeBlocksGetNoPaddingBlock) {
  for (std::size_t n : {64u, 128u, 192u}) {
    const Bytes message = Pattern(n, 7);
    EXPECT_EQ(Digest(message), oracle::Compress(message)) << n;
  }
}

TEST(TokenDigest, FinalBlockCountsOnlyItsOwnBits) {
  // 65 leaves 1 byte and ends in 8; 119 and 183 leave 55, the most that still fits with 0x80 and
  // the length in one block.
  for (std::size_t n : {65u, 72u, 84u, 100u, 119u, 130u, 183u}) {
    const Bytes message = Pattern(n, 11);
    EXPECT_EQ(Digest(message), oracle::TokenDigestReference(message)) << n;
  }
}

// 56 to 63 bytes left after whole blocks: two padding blocks, the second
// ending in 8 * r, as when no whole block precedes them.
TEST(TokenDigest, LongPartialBlockAfterWholeBlocksTakesTwoBlocks) {
  for (std::size_t rest : {56u, 60u, 63u}) {
    const Bytes message = Pattern(64 + rest, 13);
    Bytes blocks = message;
    blocks.push_back(0x80);
    // 184 bytes plus the 8-byte length make three blocks. The padding is laid out by hand here,
    // independently of TokenDigestReference.
    blocks.resize(128 + 56, 0);
    const std::uint64_t bits = 8 * rest;
    for (int shift = 56; shift >= 0; shift -= 8) blocks.push_back(static_cast<std::uint8_t>(bits >> shift));
    EXPECT_EQ(Digest(message), oracle::Compress(blocks)) << rest;
  }
}

TEST(HmacSha, MessageLimitIsSixtyFourBytes) {
  const Bytes key(8, 'k');
  // The 0xEE fill shows that a refused call, which returns 0, writes nothing.
  Bytes digest(vel::kDigestSize, 0xEE);
  const Bytes tooLong(65, 'm');
  EXPECT_EQ(hmac_sha(tooLong.data(), 65, key.data(), 8, digest.data()), 0);
  EXPECT_EQ(digest, Bytes(vel::kDigestSize, 0xEE));
  EXPECT_EQ(hmac_sha(tooLong.data(), -1, key.data(), 8, digest.data()), 0);
  EXPECT_EQ(hmac_sha(tooLong.data(), 8, key.data(), -1, digest.data()), 0);
  EXPECT_EQ(digest, Bytes(vel::kDigestSize, 0xEE));

  const Bytes limit(64, 'm');
  EXPECT_EQ(hmac_sha(limit.data(), 64, key.data(), 8, digest.data()), 1);
  EXPECT_EQ(digest, oracle::TokenHmacReference(limit, key));
}

TEST(HmacSha, MatchesTheConstructionOverTheTokenDigest) {
  struct Case {
    std::size_t message;
    std::size_t key;
  };
  // Keys above 64 bytes are digested first; 120 bytes leave a long partial block.
  const Case cases[] = {{0, 8}, {8, 0}, {8, 8}, {8, 64}, {20, 65}, {56, 16}, {63, 100}, {64, 120}};
  // The inner hash sees 64 more bytes than the message: message 0 or 64 gives whole blocks without
  // padding, 56 leaves a long partial block.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.message << "/" << c.key);
    const Bytes message = Pattern(c.message, 3);
    const Bytes key = Pattern(c.key, 5);
    Bytes digest(vel::kDigestSize);
    ASSERT_EQ(hmac_sha(message.data(), static_cast<int>(c.message), key.data(),
                       static_cast<int>(c.key), digest.data()), 1);
    EXPECT_EQ(digest, oracle::TokenHmacReference(message, key));
  }
}

TEST(HmacSha, SessionKeyVector) {
  using namespace vectors;
  const Bytes expected(kHmac, kHmac + 20);
  // Checks the reference against the recorded vector first, so a mismatch below points at
  // hmac_sha.
  EXPECT_EQ(oracle::TokenHmacReference(Bytes(kHostRandom, kHostRandom + 8), Bytes(kSecret, kSecret + 8)),
            expected);
  Bytes digest(vel::kDigestSize);
  ASSERT_EQ(hmac_sha(kHostRandom, 8, kSecret, 8, digest.data()), 1);
  EXPECT_EQ(digest, expected);
}
}  // namespace
