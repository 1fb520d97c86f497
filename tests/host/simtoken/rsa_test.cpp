// The token's RSA keys against OpenSSL: generated and imported keys, and the
// private-key operation under the user PIN's session.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "card/status.h"
#include "token_driver.h"

namespace simtest {
namespace {
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// Reads the bytes least significant first, the order in which the token stores and returns its
// numbers. The result owns its BIGNUM and frees it with BN_free.
BnPtr Le(const std::uint8_t* bytes, int length) {
  return BnPtr(BN_lebin2bn(bytes, length, nullptr), BN_free);
}

// Builds CREATE FILE with fixed lengths, which hold because each field has a constant width. The
// five fields after 62 16 take 4 + 3 + 4 + 8 + 3 = 22 bytes (16 hex), and the two header bytes
// make Lc 24 (18 hex). A size of 320 is sent as 01 40. The tests pass FF as first access byte for
// private-key files and 00 for the public one.
Bytes CreateKeyFile(std::uint16_t id, std::uint16_t size, std::uint8_t firstAccess) {
  return {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x81, 0x02,
          static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 0x82, 0x01, 0x01,
          0x83, 0x02, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x86, 0x06,
          firstAccess, 0x01, 0x00, 0x01, 0x00, 0x00, 0x88, 0x01, 0xFF};
}

// The lengths are written out for a block of exactly 128 bytes; any other size would contradict
// them. Inside AC are 3 bytes of key reference, 3 of header and 128 of block, 134 or 86 hex; with
// AC's own 3 bytes Lc is 137 or 89 hex.
Bytes PsoCommand(std::uint8_t keyNumber, const Bytes& blockLe) {
  return Concat({0x00, 0x2A, 0x9E, 0x9A, 0x89, 0xAC, 0x81, 0x86, 0x95, 0x01, keyNumber, 0x9A,
                 0x81, 0x80},
                blockLe);
}

// A PKCS #1 type 1 block of 128 bytes, least significant byte first.
Bytes SignatureBlockLe() {
  // Bytes 2 to 106 stay FF as padding, 107 ends the padding and 108 to 127 hold twenty test bytes.
  // The leading zero keeps the number below any 1024-bit modulus, without which the public
  // operation could not give the same value back. The final reversal puts that zero last.
  Bytes block(128, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[107] = 0x00;
  for (int i = 0; i < 20; ++i) block[108 + i] = static_cast<std::uint8_t>(i * 13);
  return Bytes(block.rbegin(), block.rend());
}

class SimTokenRsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CREATE FILE below names only a file id and no path, so the folder selected here is the one
    // the key files go into.
    ASSERT_EQ(driver.Send({0x00, 0xA4, 0x08, 0x00, 0x02, 0x15, 0x01}).sw, vel::kSwSuccess);
  }
  // A fresh user-PIN session for each protected command, as the module opens.
  int UnderUserPin(const Bytes& plain, Bytes* data = nullptr) {
    EXPECT_EQ(driver.OpenSession(1, "123456"), vel::kSwSuccess);
    const Response reply = driver.SendProtected(plain);
    // Handed over whatever the status is, so the caller has to check the status before using the
    // data.
    if (data != nullptr) *data = reply.data;
    return reply.sw;
  }
  // The public operation of OpenSSL on the token's result gives the block back.
  static void ExpectPublicInverse(const BIGNUM* n, const Bytes& resultLe, const Bytes& blockLe) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(resultLe.size(), 128u);
    BnPtr e(BN_new(), BN_free);
    BN_set_word(e.get(), 65537);
    BnPtr s = Le(resultLe.data(), 128), m(BN_new(), BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    // Computes s^65537 mod n. Comparing numbers rather than bytes makes leading zeros irrelevant.
    ASSERT_EQ(BN_mod_exp(m.get(), s.get(), e.get(), n, ctx.get()), 1);
    EXPECT_EQ(BN_cmp(m.get(), Le(blockLe.data(), 128).get()), 0);
  }

  // Must be declared before the driver, which keeps a reference to it: members are built in this
  // order and destroyed in reverse.
  sim::SimToken token = sim::SimToken::Personalise({});
  TokenDriver driver{token};
};

TEST_F(SimTokenRsaTest, GeneratedKeySignsAsOpenSslVerifies) {
  // Slot 0: public 0201, private 0202, signature key number 10.
  ASSERT_EQ(UnderUserPin(CreateKeyFile(0x0202, 320, 0xFF)), vel::kSwSuccess);
  // 194 bytes hold 2 of bit length, 128 of modulus, 3 of exponent and 61 zeros, as checked below.
  // The private file's 320 bytes are five numbers of 64.
  ASSERT_EQ(UnderUserPin(CreateKeyFile(0x0201, 194, 0x00)), vel::kSwSuccess);
  ASSERT_EQ(UnderUserPin({0x00, 0x46, 0x00, 0x00, 0x07, 0x04, 0x00, 0x02, 0x02, 0x02, 0x01, 0x10}),
            vel::kSwSuccess);

  // FileContent looks straight into the simulated token, past the access rules that refuse the
  // READ at the end of this test.
  const Bytes publicFile = *token.FileContent(0x0201);
  const Bytes privateObject = *token.FileContent(0x0202);
  ASSERT_EQ(publicFile.size(), 194u);
  // 1024 is 0400 hex and is stored low byte first. The exponent 65537 reads 01 00 01 in either
  // direction.
  EXPECT_EQ(Bytes(publicFile.begin(), publicFile.begin() + 2), (Bytes{0x00, 0x04}));
  EXPECT_EQ(Bytes(publicFile.begin() + 130, publicFile.begin() + 133), (Bytes{0x01, 0x00, 0x01}));
  EXPECT_EQ(Bytes(publicFile.begin() + 133, publicFile.end()), Bytes(61, 0));
  BnPtr n = Le(publicFile.data() + 2, 128);
  EXPECT_EQ(BN_num_bits(n.get()), 1024);

  // The two primes lead the private object, 64 bytes each. Their product must be the modulus in
  // the public file, which ties the two files to one key.
  BnPtr p = Le(privateObject.data(), 64), q = Le(privateObject.data() + 64, 64);
  BnPtr product(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  ASSERT_EQ(BN_mul(product.get(), p.get(), q.get(), ctx.get()), 1);
  EXPECT_EQ(BN_cmp(product.get(), n.get()), 0);
  EXPECT_EQ(BN_check_prime(p.get(), ctx.get(), nullptr), 1);
  EXPECT_EQ(BN_check_prime(q.get(), ctx.get(), nullptr), 1);

  const Bytes block = SignatureBlockLe();
  Bytes signature;
  ASSERT_EQ(UnderUserPin(PsoCommand(0x10, block), &signature), vel::kSwSuccess);
  ExpectPublicInverse(n.get(), signature, block);
  // The private key never reads out.
  EXPECT_EQ(driver.Send({0x00, 0xA4, 0x02, 0x0C, 0x02, 0x02, 0x02}).sw, vel::kSwSuccess);
  // The file can be selected, but reading it is refused with 6982.
  EXPECT_EQ(driver.Send({0x00, 0xB0, 0x00, 0x00, 0x10}).sw, 0x6982);
}

TEST_F(SimTokenRsaTest, ImportedKeyServesThePrivateOperation) {
  // EVP_RSA_gen uses the public exponent 65537, the one ExpectPublicInverse assumes.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  ASSERT_TRUE(key);
  const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                         OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                         OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  Bytes object(320);
  for (int i = 0; i < 5; ++i) {
    // Has to be null on entry so that OpenSSL allocates the number; the caller then owns it and
    // frees it.
    BIGNUM* part = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), names[i], &part), 1);
    // Pads each part to 64 bytes, least significant first, so part i always starts at 64 * i even
    // when its top bytes are zero. A number that does not fit returns -1.
    ASSERT_EQ(BN_bn2lebinpad(part, object.data() + 64 * i, 64), 64);
    BN_free(part);
  }
  BIGNUM* modulus = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &modulus), 1);
  BnPtr n(modulus, BN_free);

  // Slot 1: private 0212, signature key number 12.
  ASSERT_EQ(UnderUserPin(CreateKeyFile(0x0212, 320, 0xFF)), vel::kSwSuccess);
  const Bytes firstChunk(object.begin(), object.begin() + 128);
  // The same chunk sent without protection is refused, so the access rule applies to writing as
  // well.
  EXPECT_EQ(driver.Send(Concat({0x00, 0xD6, 0x00, 0x00, 0x80}, firstChunk)).sw, 0x6982);
  // P2 05 declares a session for writing, here with key 1, and has to come before the session is
  // opened.
  ASSERT_EQ(driver.Send({0x00, 0x22, 0xF1, 0x05, 0x03, 0x95, 0x01, 0x01}).sw, vel::kSwSuccess);
  ASSERT_EQ(driver.OpenSession(1, "123456"), vel::kSwSuccess);
  // 320 bytes go out as 128, 128 and 64 at offsets 0, 128 and 256. The offset is split over P1 and
  // P2, so 256 is sent as 01 00.
  for (std::size_t offset = 0; offset < object.size(); offset += 128) {
    const std::size_t size = std::min<std::size_t>(128, object.size() - offset);
    const Bytes chunk(object.begin() + offset, object.begin() + offset + size);
    // One session serves all the chunks, but each protected command takes its own challenge as IV.
    ASSERT_EQ(driver.FreshChallenge(), vel::kSwSuccess);
    ASSERT_EQ(driver.SendProtected(Concat({0x00, 0xD6, static_cast<std::uint8_t>(offset >> 8),
                                           static_cast<std::uint8_t>(offset),
                                           static_cast<std::uint8_t>(size)},
                                          chunk))
                  .sw,
              vel::kSwSuccess);
  }
  EXPECT_EQ(token.FileContent(0x0212), object);

  const Bytes block = SignatureBlockLe();
  Bytes result;
  ASSERT_EQ(UnderUserPin(PsoCommand(0x12, block), &result), vel::kSwSuccess);
  ExpectPublicInverse(n.get(), result, block);
  // A key number whose private-key file was never made names no key.
  EXPECT_EQ(UnderUserPin(PsoCommand(0x14, block)), 0x6A88);
}
}  // namespace
}  // namespace simtest
