// OpenSSL judges the token's signatures natively: the PUBLICKEYBLOB exported
// by the module (written by the win tier) is turned into a PEM key, and the
// SHA-1 and MD5 signatures are verified as PKCS #1 v1.5.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {
using Bytes = std::vector<std::uint8_t>;

std::string Folder() {
  const char* folder = std::getenv("VEL_SIGNATURE_DIR");
  return folder != nullptr ? folder : "";
}

Bytes ReadFile(const std::string& name) {
  std::ifstream file(Folder() + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::uint32_t Le32(const Bytes& blob, std::size_t at) {
  return blob[at] | blob[at + 1] << 8 | blob[at + 2] << 16 |
         static_cast<std::uint32_t>(blob[at + 3]) << 24;
}

// The PUBLICKEYBLOB as an OpenSSL key: modulus and exponent little-endian.
EVP_PKEY* KeyFromBlob(const Bytes& blob) {
  if (blob.size() < 20 || blob[0] != 6 || Le32(blob, 8) != 0x31415352) return nullptr;
  const std::uint32_t bits = Le32(blob, 12);
  if (blob.size() < 20 + bits / 8) return nullptr;
  BIGNUM* n = BN_lebin2bn(blob.data() + 20, static_cast<int>(bits / 8), nullptr);
  BIGNUM* e = BN_lebin2bn(blob.data() + 16, 4, nullptr);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(context);
  EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(n);
  BN_free(e);
  return key;
}

// Written to the artifacts and read back: the key the judge uses is the PEM's.
EVP_PKEY* ThroughPem(EVP_PKEY* key) {
  BIO* out = BIO_new_file((Folder() + "/public.pem").c_str(), "w");
  if (out == nullptr) return nullptr;
  PEM_write_bio_PUBKEY(out, key);
  BIO_free(out);
  BIO* in = BIO_new_file((Folder() + "/public.pem").c_str(), "r");
  EVP_PKEY* read = PEM_read_bio_PUBKEY(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  return read;
}

bool Verifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, Bytes signature) {
  std::reverse(signature.begin(), signature.end());  // CryptoAPI gives it least significant first
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(context, nullptr, md, nullptr, key) == 1 &&
      EVP_DigestVerify(context, signature.data(), signature.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

TEST(SignatureOracleTest, TokenSignaturesVerifyWithTheExportedPublicKey) {
  ASSERT_FALSE(Folder().empty()) << "VEL_SIGNATURE_DIR names the win tier's artifacts";
  const Bytes blob = ReadFile("public.blob");
  ASSERT_EQ(blob.size(), 148u) << "run the win tier's signature artifacts first";
  EVP_PKEY* fromBlob = KeyFromBlob(blob);
  ASSERT_NE(fromBlob, nullptr);
  EVP_PKEY* key = ThroughPem(fromBlob);
  EVP_PKEY_free(fromBlob);
  ASSERT_NE(key, nullptr);
  const Bytes data = ReadFile("data.txt");
  const Bytes sha1 = ReadFile("sha1.sig");
  const Bytes md5 = ReadFile("md5.sig");
  ASSERT_EQ(sha1.size(), 128u);
  ASSERT_EQ(md5.size(), 128u);
  EXPECT_TRUE(Verifies(key, EVP_sha1(), data, sha1));
  EXPECT_TRUE(Verifies(key, EVP_md5(), data, md5));
  // Each signature is bound to its digest and its data.
  EXPECT_FALSE(Verifies(key, EVP_md5(), data, sha1));
  Bytes other = data;
  other.back() ^= 1;
  EXPECT_FALSE(Verifies(key, EVP_sha1(), other, sha1));
  EVP_PKEY_free(key);
}
}  // namespace
