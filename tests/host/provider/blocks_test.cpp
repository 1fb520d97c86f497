// PKCS #1 v1.5 blocks against OpenSSL: the signature block of each of the four
// hash algorithms byte for byte, and the decoding of encryption blocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "provider/blocks.h"
#include "provider/codes.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

// Compares the provider's block coding with OpenSSL's, using one 1024-bit key for the whole suite.
// For signatures OpenSSL signs a digest, the raw public operation uncovers the padded block, and
// EncodeSignatureBlock must produce the same bytes. For encryption OpenSSL pads and encrypts, the
// raw private operation leaves the padding on, and DecodeEncryptionBlock must find the message.
// The provider's blocks start with the least significant byte and OpenSSL's with the most
// significant, so one side is reversed for each comparison.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

class BlocksTest : public ::testing::Test {
 protected:
  // Generating an RSA key is slow, so the tests share one; none of them changes it.
  static void SetUpTestSuite() { key_.reset(EVP_RSA_gen(1024)); }
  static void TearDownTestSuite() { key_.reset(); }

  // The block OpenSSL signs for this digest: its signature put through the
  // raw public operation, most significant byte first.
  static Bytes OpenSslSignatureBlock(const EVP_MD* md, const Bytes& digest) {
    Ctx sign(EVP_PKEY_CTX_new(key_.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(sign.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PADDING);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(sign.get(), md), 1);
    Bytes signature(128);
    // Goes in as the size of the buffer and comes back as the number of bytes written.
    std::size_t length = signature.size();
    EXPECT_EQ(EVP_PKEY_sign(sign.get(), signature.data(), &length, digest.data(), digest.size()),
              1);
    return RawOperation(signature, /*publicKey=*/true);
  }

  // Encrypting is the public operation and decrypting the private one. Without padding OpenSSL
  // takes exactly 128 bytes here and strips nothing, so the leading 00 and the padding remain
  // visible in the result.
  static Bytes RawOperation(const Bytes& input, bool publicKey) {
    Ctx op(EVP_PKEY_CTX_new(key_.get(), nullptr));
    publicKey ? EVP_PKEY_encrypt_init(op.get()) : EVP_PKEY_decrypt_init(op.get());
    EVP_PKEY_CTX_set_rsa_padding(op.get(), RSA_NO_PADDING);
    Bytes out(128);
    std::size_t length = out.size();
    const int ok =
        publicKey ? EVP_PKEY_encrypt(op.get(), out.data(), &length, input.data(), input.size())
                  : EVP_PKEY_decrypt(op.get(), out.data(), &length, input.data(), input.size());
    EXPECT_EQ(ok, 1);
    out.resize(length);
    return out;
  }

  // What EncodeSignatureBlock gives, turned back to most significant first.
  static Bytes OurBlock(std::uint32_t algorithm, const Bytes& digest) {
    vel::SignaturePadding padding;
    EXPECT_TRUE(vel::SignaturePaddingFor(algorithm, &padding));
    // Twice the block length: the upper half is a guard, and a byte other than zero there after
    // encoding means that the encoder wrote past 128.
    std::uint8_t work[256] = {};
    // The encoder works in place: it finds the digest at the start of the buffer, in its usual
    // byte order, and overwrites it with the block.
    std::copy(digest.begin(), digest.end(), work);
    EXPECT_TRUE(vel::EncodeSignatureBlock(work, digest.size(), 128, padding));
    EXPECT_TRUE(std::all_of(work + 128, work + 256, [](std::uint8_t b) { return b == 0; }));
    Bytes block(work, work + 128);
    std::reverse(block.begin(), block.end());
    return block;
  }

  static Bytes Digest(std::size_t length) {
    Bytes digest(length);
    // Rising values from A0 make a reversed or shifted digest show up in the comparison.
    for (std::size_t i = 0; i < length; ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
    return digest;
  }

  static inline std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

TEST_F(BlocksTest, SignatureBlocksMatchOpenSsl) {
  // These digests are no real hashes; both sides take a ready digest, so only its length has to
  // suit the algorithm. The 36 bytes of the third pair stand for an MD5 value of 16 followed by a
  // SHA-1 value of 20.
  EXPECT_EQ(OurBlock(vel::kCalgMd5, Digest(16)), OpenSslSignatureBlock(EVP_md5(), Digest(16)));
  EXPECT_EQ(OurBlock(vel::kCalgSha1, Digest(20)), OpenSslSignatureBlock(EVP_sha1(), Digest(20)));
  EXPECT_EQ(OurBlock(vel::kCalgSsl3ShaMd5, Digest(36)),
            OpenSslSignatureBlock(EVP_md5_sha1(), Digest(36)));
}

TEST_F(BlocksTest, SignatureBlockLayoutsByteForByte) {
  // MD2 is gone from OpenSSL's default provider: its DigestInfo from RFC 8017.
  const Bytes md2Prefix = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                           0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
  const Bytes md5Prefix = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                           0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
  // The parts must add up to 128: 2 leading bytes, the FF run, a separator, the prefix and the
  // digest. MD5 gives 128 - 3 - 18 - 16 = 91; without a prefix, 36 bytes leave 89 and 16 bytes
  // leave 109.
  const struct {
    std::uint32_t algorithm;
    std::size_t digestLength;
    std::size_t ffCount;
    Bytes prefix;
  } cases[] = {
      {vel::kCalgMd2, 16, 91, md2Prefix},
      {vel::kCalgMd5, 16, 91, md5Prefix},
      {vel::kCalgSsl3ShaMd5, 36, 89, {}},
      {vel::kCalgSsl3ShaMd5, 16, 109, {}},  // an MD5 value signed with CRYPT_NOHASHOID
  };
  for (const auto& c : cases) {
    Bytes expected = {0x00, 0x01};
    expected.insert(expected.end(), c.ffCount, 0xFF);
    expected.push_back(0x00);
    expected.insert(expected.end(), c.prefix.begin(), c.prefix.end());
    const Bytes digest = Digest(c.digestLength);
    expected.insert(expected.end(), digest.begin(), digest.end());
    EXPECT_EQ(OurBlock(c.algorithm, digest), expected) << std::hex << c.algorithm;
  }
}

TEST_F(BlocksTest, OnlyFourHashAlgorithmsHaveAPadding) {
  vel::SignaturePadding padding;
  for (std::uint32_t other : {0x800Cu, 0x8002u, 0x6801u, 0u})
    EXPECT_FALSE(vel::SignaturePaddingFor(other, &padding));
  // A value that leaves no room for the padding is refused, not overrun.
  std::uint8_t work[256] = {};
  // The leading 00 01 and the separator take 3 bytes, and 126 + 3 = 129 exceeds the block by one.
  EXPECT_FALSE(vel::EncodeSignatureBlock(work, 126, 128, vel::SignaturePadding::None));
  // Here 200 + 3 would fit into 256, yet the call is refused as well, so that sum is not the only
  // limit.
  EXPECT_FALSE(vel::EncodeSignatureBlock(work, 200, 256, vel::SignaturePadding::None));
}

TEST_F(BlocksTest, DecodesTheTokensEncryptionBlock) {
  // Contains a 00 on purpose: the decoder has to stop at the first 00 after the padding, not at
  // the last one in the block.
  const Bytes message = {'s', 'e', 's', 's', 'i', 'o', 'n', 0x00, 0x7F};
  Ctx encrypt(EVP_PKEY_CTX_new(key_.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_encrypt_init(encrypt.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(encrypt.get(), RSA_PKCS1_PADDING);
  Bytes cipher(128);
  std::size_t length = cipher.size();
  ASSERT_EQ(EVP_PKEY_encrypt(encrypt.get(), cipher.data(), &length, message.data(), message.size()),
            1);
  Bytes block = RawOperation(cipher, /*publicKey=*/false);
  std::reverse(block.begin(), block.end());  // the token's order
  std::size_t offset = 0, count = 0;
  // The block goes in reversed, yet the message is read from it in normal order below: the call
  // turns the block round in place, and offset counts from the start of the turned block.
  ASSERT_TRUE(vel::DecodeEncryptionBlock(block.data(), block.size(), &offset, &count));
  EXPECT_EQ(Bytes(block.begin() + offset, block.begin() + offset + count), message);
}

TEST_F(BlocksTest, RefusesMalformedEncryptionBlocks) {
  // Taken by value because the copy is reversed here and then handed to a decoder that rewrites
  // it. The cases can so be written in reading order.
  const auto decode = [](Bytes mostSignificantFirst, std::size_t* length) {
    std::reverse(mostSignificantFirst.begin(), mostSignificantFirst.end());
    std::size_t offset = 0;
    return vel::DecodeEncryptionBlock(mostSignificantFirst.data(), mostSignificantFirst.size(),
                                      &offset, length);
  };
  std::size_t length = 0;
  EXPECT_FALSE(decode({0x00, 0x01, 0xFF, 0x00, 0x41}, &length));  // second byte not 02
  EXPECT_FALSE(decode({0x01, 0x02, 0xFF, 0x00, 0x41}, &length));  // first byte not 00
  EXPECT_FALSE(decode({0x00, 0x02, 0x11, 0x22, 0x33}, &length));  // no separator
  EXPECT_FALSE(decode({0x00}, &length));
  // An empty padding string and an empty message are both accepted.
  ASSERT_TRUE(decode({0x00, 0x02, 0x00, 0x41, 0x42}, &length));
  // The separator follows the 02 directly, which leaves 41 42 as the message.
  EXPECT_EQ(length, 2u);
  ASSERT_TRUE(decode({0x00, 0x02, 0x55, 0x00}, &length));
  // The separator is the last byte, so success comes with a length of 0; callers have to tell this
  // from a refusal by the return value.
  EXPECT_EQ(length, 0u);
}

TEST(ReverseBytesTest, ReversesInPlace) {
  // Lengths 0 and 1 leave nothing to swap, 5 has a middle byte that must stay where it is, and 128
  // is the size of a 1024-bit block.
  for (std::size_t n : {0u, 1u, 2u, 5u, 128u}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i);
    Bytes expected(data.rbegin(), data.rend());
    vel::ReverseBytes(data.data(), data.size());
    EXPECT_EQ(data, expected) << n;
  }
}
}  // namespace
