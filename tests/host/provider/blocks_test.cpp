// PKCS #1 blocks against OpenSSL: the signature block of each hash algorithm
// byte for byte, and the decoding of v1.5 and OAEP encryption blocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <utility>
#include <memory>
#include <vector>

#include "provider/blocks.h"
#include "provider/codes.h"

namespace {
using Bytes = std::vector<std::uint8_t>;

// Lets unique_ptr release the key through OpenSSL, which must free what it allocated; unique_ptr
// does not call the deleter on a null pointer.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// One 1024-bit key serves the whole suite, since generating it is the slow part and the tests only
// read it. Its size is why blocks, signatures and ciphertexts here are 128 bytes long.
class BlocksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_.reset(EVP_RSA_gen(1024)); }
  // Frees the key while OpenSSL is still in use, not during the destruction of statics at exit.
  static void TearDownTestSuite() { key_.reset(); }

  // The block OpenSSL signs for this digest: its signature put through the
  // raw public operation, most significant byte first.
  static Bytes OpenSslSignatureBlock(const EVP_MD* md, const Bytes& digest) {
    Ctx sign(EVP_PKEY_CTX_new(key_.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_sign_init(sign.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(sign.get(), RSA_PKCS1_PADDING);
    // The digest type decides which DigestInfo OpenSSL puts in front of the value. The signing
    // call takes a finished digest and does not hash, so any bytes of the right length will do.
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(sign.get(), md), 1);
    Bytes signature(128);
    std::size_t length = signature.size();
    EXPECT_EQ(EVP_PKEY_sign(sign.get(), signature.data(), &length, digest.data(), digest.size()),
              1);
    // Raising the signature to the public exponent undoes the private operation and leaves the
    // padded block itself, which could not be seen otherwise.
    return RawOperation(signature, /*publicKey=*/true);
  }

  static Bytes RawOperation(const Bytes& input, bool publicKey) {
    Ctx op(EVP_PKEY_CTX_new(key_.get(), nullptr));
    // Encryption is the public operation and decryption the private one. The init call must come
    // before the padding is set, as it fixes the operation that the setting applies to.
    publicKey ? EVP_PKEY_encrypt_init(op.get()) : EVP_PKEY_decrypt_init(op.get());
    // Without padding OpenSSL neither adds nor strips anything, so the input must be exactly as
    // long as the modulus and the whole block comes back, leading zero included.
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
    // The encoder works in place: the digest goes in at the start and the block comes out over it.
    // The buffer is twice the block size so that the check below can catch a write past byte 128.
    std::uint8_t work[256] = {};
    std::copy(digest.begin(), digest.end(), work);
    EXPECT_TRUE(vel::EncodeSignatureBlock(work, digest.size(), 128, padding));
    EXPECT_TRUE(std::all_of(work + 128, work + 256, [](std::uint8_t b) { return b == 0; }));
    Bytes block(work, work + 128);
    std::reverse(block.begin(), block.end());
    return block;
  }

  static Bytes Digest(std::size_t length) {
    Bytes digest(length);
    // Rising values make a reversed or shifted digest visible. The longest use, 86 bytes, ends at
    // 0xF5, so no value wraps round.
    for (std::size_t i = 0; i < length; ++i) digest[i] = static_cast<std::uint8_t>(0xA0 + i);
    return digest;
  }

  static inline std::unique_ptr<EVP_PKEY, PkeyFree> key_;
};

TEST_F(BlocksTest, SignatureBlocksMatchOpenSsl) {
  const struct {
    std::uint32_t algorithm;
    const EVP_MD* md;
    std::size_t length;
  } cases[] = {
      {vel::kCalgMd5, EVP_md5(), 16},         {vel::kCalgSha1, EVP_sha1(), 20},
      {vel::kCalgSsl3ShaMd5, EVP_md5_sha1(), 36}, {vel::kCalgSha256, EVP_sha256(), 32},
      {vel::kCalgSha384, EVP_sha384(), 48},   {vel::kCalgSha512, EVP_sha512(), 64},
  };
  for (const auto& c : cases) {
    // OpenSSL picks its own prefix and padding length, so equality checks both, and the byte
    // order, without a table in this test.
    EXPECT_EQ(OurBlock(c.algorithm, Digest(c.length)), OpenSslSignatureBlock(c.md, Digest(c.length)))
        << std::hex << c.algorithm;
  }
}

TEST_F(BlocksTest, AValueOfAnotherLengthThanItsDigestInfoSaysIsRefused) {
  for (auto [padding, length] : {std::pair{vel::SignaturePadding::Sha1, 32},
                                 std::pair{vel::SignaturePadding::Sha256, 20},
                                 std::pair{vel::SignaturePadding::Sha512, 48}}) {
    // Each length belongs to some other digest, and would fit in the block easily. The refusal
    // must therefore come from comparing it with the padding's own digest size.
    std::uint8_t work[256] = {};
    EXPECT_FALSE(vel::EncodeSignatureBlock(work, length, 128, padding)) << length;
  }
}

TEST_F(BlocksTest, SignatureBlockLayoutsByteForByte) {
  // MD2 is gone from OpenSSL's default provider: its DigestInfo from RFC 8017.
  const Bytes md2Prefix = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                           0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
  const Bytes md5Prefix = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                           0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
  // The FF count fills what remains of 128 bytes after 00 01, the closing 00, the prefix and the
  // digest: 128 - 3 - 18 - 16 = 91, and without a prefix 128 - 3 - 36 = 89 or 128 - 3 - 16 = 109.
  // The last two cases share an algorithm, so that one must accept more than one length.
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

TEST_F(BlocksTest, OtherAlgorithmsHaveNoPadding) {
  vel::SignaturePadding padding;
  for (std::uint32_t other : {0x8002u, 0x8005u, 0x6801u, 0x660Eu, 0u})
    EXPECT_FALSE(vel::SignaturePaddingFor(other, &padding));
  // A value that leaves no room for the padding is refused, not overrun.
  std::uint8_t work[256] = {};
  // 126 of 128 bytes leave two, fewer than the three that 00 01 and the closing 00 need even
  // before any FF.
  EXPECT_FALSE(vel::EncodeSignatureBlock(work, 126, 128, vel::SignaturePadding::None));
  EXPECT_FALSE(vel::EncodeSignatureBlock(work, 200, 256, vel::SignaturePadding::None));
}

TEST_F(BlocksTest, DecodesTheTokensEncryptionBlock) {
  // The zero inside the message checks that the decoder splits at the first zero after the padding
  // and keeps later ones as data.
  const Bytes message = {'s', 'e', 's', 's', 'i', 'o', 'n', 0x00, 0x7F};
  Ctx encrypt(EVP_PKEY_CTX_new(key_.get(), nullptr));
  ASSERT_EQ(EVP_PKEY_encrypt_init(encrypt.get()), 1);
  EVP_PKEY_CTX_set_rsa_padding(encrypt.get(), RSA_PKCS1_PADDING);
  Bytes cipher(128);
  std::size_t length = cipher.size();
  ASSERT_EQ(EVP_PKEY_encrypt(encrypt.get(), cipher.data(), &length, message.data(), message.size()),
            1);
  // The raw private operation removes the encryption but keeps the padding, which is the state in
  // which the decoder has to take the block.
  Bytes block = RawOperation(cipher, /*publicKey=*/false);
  std::reverse(block.begin(), block.end());  // the token's order
  std::size_t offset = 0, count = 0;
  ASSERT_TRUE(vel::DecodeEncryptionBlock(block.data(), block.size(), &offset, &count));
  // The block went in reversed, yet the message is read forwards from the same buffer: the decoder
  // turns the bytes in place, and the offset counts in the turned block.
  EXPECT_EQ(Bytes(block.begin() + offset, block.begin() + offset + count), message);
}

TEST_F(BlocksTest, RefusesMalformedEncryptionBlocks) {
  // Takes the block by value, so the cases can be written in reading order and reversed here
  // without changing the caller's copy, which is used again below.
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
  // At least eight padding bytes; an empty message is accepted.
  const Bytes seven(7, 0x55), eight(8, 0x55);
  // Twelve bytes that are correct but for having seven padding bytes; the accepted block below
  // differs only by an eighth.
  Bytes shortPadding = {0x00, 0x02};
  shortPadding.insert(shortPadding.end(), seven.begin(), seven.end());
  shortPadding.insert(shortPadding.end(), {0x00, 0x41, 0x42});
  EXPECT_FALSE(decode(shortPadding, &length));
  EXPECT_FALSE(decode({0x00, 0x02, 0x00, 0x41, 0x42}, &length));
  Bytes enough = {0x00, 0x02};
  enough.insert(enough.end(), eight.begin(), eight.end());
  enough.insert(enough.end(), {0x00, 0x41, 0x42});
  ASSERT_TRUE(decode(enough, &length));
  EXPECT_EQ(length, 2u);
  // Cuts off 41 42 and leaves 00 02, eight padding bytes and the separator, the shortest block
  // that decodes.
  enough.resize(11);
  ASSERT_TRUE(decode(enough, &length));
  EXPECT_EQ(length, 0u);
}

// Has the shape of the hash callback that the OAEP decoder takes. It reports failure by its
// result, and checks the size because the digest array holds exactly 20 bytes.
bool OpenSslSha1(const std::uint8_t* data, std::size_t length, std::array<std::uint8_t, 20>* digest) {
  unsigned size = 0;
  return EVP_Digest(data, length, digest->data(), &size, EVP_sha1(), nullptr) == 1 && size == 20;
}

// OAEP blocks as OpenSSL makes them (SHA-1, MGF1, no label) decode to their
// message; a block altered anywhere does not.
TEST_F(BlocksTest, DecodesOaepBlocksAndRefusesAlteredOnes) {
  // 86 is the longest message OAEP with SHA-1 allows here: 128 - 2 * 20 - 2. Zero is the other
  // end, where the decoder must succeed with a count of 0.
  for (std::size_t size : {0u, 1u, 16u, 86u}) {
    SCOPED_TRACE(size);
    const Bytes message = Digest(size);
    Ctx encrypt(EVP_PKEY_CTX_new(key_.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(encrypt.get()), 1);
    EVP_PKEY_CTX_set_rsa_padding(encrypt.get(), RSA_PKCS1_OAEP_PADDING);
    Bytes cipher(128);
    std::size_t length = cipher.size();
    ASSERT_EQ(
        EVP_PKEY_encrypt(encrypt.get(), cipher.data(), &length, message.data(), message.size()), 1);
    const Bytes block = RawOperation(cipher, /*publicKey=*/false);
    // The first pass, -1, leaves the block as it is; the others alter byte 12, 25 and so on up to
    // 116. Byte 12 lies in the masked seed and the rest in the masked data, so both halves are
    // covered.
    for (int altered = -1; altered < 128; altered += 13) {
      // Made anew on each pass, because the decoder changes the buffer it is given.
      Bytes tokenOrder(block.rbegin(), block.rend());
      // The index counts from the most significant byte, so it is mirrored for the token's order:
      // byte 12 is at 115.
      if (altered >= 0) tokenOrder[127 - altered] ^= 0x01;
      std::size_t offset = 0, count = 0;
      const bool decoded =
          vel::DecodeOaepBlock(tokenOrder.data(), tokenOrder.size(), OpenSslSha1, &offset, &count);
      if (altered < 0) {
        ASSERT_TRUE(decoded);
        EXPECT_EQ(Bytes(tokenOrder.begin() + offset, tokenOrder.begin() + offset + count), message);
      } else {
        EXPECT_FALSE(decoded) << "byte " << altered;
      }
    }
  }
  // A PKCS #1 v1.5 block is no OAEP block.
  Bytes v15 = {0x00, 0x02};
  // Fills the block to the full 128 bytes, 2 + 120 + 6, so it is not refused for its length. Its
  // leading 00 is right for OAEP too, which leaves the unmasked content to give it away.
  v15.insert(v15.end(), 120, 0x55);
  v15.insert(v15.end(), {0x00, 1, 2, 3, 4, 5});
  std::reverse(v15.begin(), v15.end());
  std::size_t offset = 0, count = 0;
  EXPECT_FALSE(vel::DecodeOaepBlock(v15.data(), v15.size(), OpenSslSha1, &offset, &count));
}

TEST(ReverseBytesTest, ReversesInPlace) {
  // Covers the empty buffer, a single byte, and both even and odd lengths; with 5 bytes the middle
  // one must stay where it is.
  for (std::size_t n : {0u, 1u, 2u, 5u, 128u}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i);
    Bytes expected(data.rbegin(), data.rend());
    vel::ReverseBytes(data.data(), data.size());
    EXPECT_EQ(data, expected) << n;
  }
}
}  // namespace
