// OpenSSL-backed key generation and signature checks for the tests.
#include "tests/host/pin/rsa_oracle.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

namespace vel::test {
namespace {
// Converts between OpenSSL's big numbers and byte strings that start with the least significant
// byte, and has OpenSSL do the RSA work. GenerateOracleKey exports each part of a fresh key
// through LittleEndianParam; VerifyWithPublicKeyFile goes the other way, rebuilding a public key
// from file bytes to check a signature. The smart pointer aliases release the OpenSSL objects they
// hold when a function returns.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// OpenSSL allocates the number because raw starts as null, so it must be freed here. The export
// pads with zeros up to size, so a part that happens to be short still fills its field.
Bytes LittleEndianParam(const EVP_PKEY* key, const char* name, int size) {
  BIGNUM* raw = nullptr;
  EVP_PKEY_get_bn_param(key, name, &raw);
  BnPtr value(raw);
  Bytes out(size);
  BN_bn2lebinpad(value.get(), out.data(), size);
  return out;
}
}  // namespace

OracleKey GenerateOracleKey(int bits) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  const int full = bits / 8;
  const int half = bits / 16;
  OracleKey out{bits, {}, {}, {}, {}, {}, {}, {}, {}};
  out.modulus = LittleEndianParam(key.get(), OSSL_PKEY_PARAM_RSA_N, full);
  // Four bytes, although 65537 needs three: 01 00 01 00.
  out.exponent = LittleEndianParam(key.get(), OSSL_PKEY_PARAM_RSA_E, 4);
  out.privateExponent = LittleEndianParam(key.get(), OSSL_PKEY_PARAM_RSA_D, full);
  out.prime1 = LittleEndianParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, half);
  out.prime2 = LittleEndianParam(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, half);
  out.exponent1 = LittleEndianParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, half);
  out.exponent2 = LittleEndianParam(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, half);
  out.coefficient = LittleEndianParam(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, half);
  return out;
}

Bytes Sha1SignatureBlock(const std::string& message) {
  static const std::uint8_t kDigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                             0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  Bytes block(128, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  // The DigestInfo header and digest take 15 + 20 = 35 bytes, so the separator lands at index 128
  // - 35 - 1 = 92. Indexes 2 to 91 keep the FF they were filled with, 90 padding bytes.
  const std::size_t tail = sizeof kDigestInfo + sizeof digest;
  block[block.size() - tail - 1] = 0x00;
  std::copy(std::begin(kDigestInfo), std::end(kDigestInfo), block.end() - tail);
  std::copy(std::begin(digest), std::end(digest), block.end() - sizeof digest);
  return block;
}

bool VerifyWithPublicKeyFile(const Bytes& file, const Bytes& signature,
                             const std::string& message) {
  // Must precede the reads below, the furthest of which is the exponent's last byte at offset 2 +
  // 128 + 2 = 132.
  if (file.size() < 194) return false;
  const int bits = file[0] | file[1] << 8;
  if (bits != 1024) return false;
  BnPtr n(BN_lebin2bn(file.data() + 2, bits / 8, nullptr));
  BnPtr e(BN_lebin2bn(file.data() + 2 + bits / 8, 3, nullptr));
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  PkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_fromdata_init(fromData.get());
  EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params);
  PkeyPtr key(raw);
  // The key has its own copy of the numbers by now. Freeing before the null check covers the
  // failing path too.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  if (!key) return false;

  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest);
  PkeyCtxPtr verify(EVP_PKEY_CTX_new(key.get(), nullptr));
  // EVP_PKEY_verify takes the digest, not the message; the digest type set before it tells OpenSSL
  // which DigestInfo to expect. Errors can be negative, hence the comparison with 1.
  return EVP_PKEY_verify_init(verify.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(verify.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha1()) == 1 &&
         EVP_PKEY_verify(verify.get(), signature.data(), signature.size(), digest,
                         sizeof digest) == 1;
}
}  // namespace vel::test
