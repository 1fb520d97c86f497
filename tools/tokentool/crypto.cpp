// Hashes, signature blocks and public keys through CryptoAPI.
#include "tools/tokentool/crypto.h"

#include <algorithm>
#include <cstring>

namespace tokentool {
namespace {
// Hashes data, builds PKCS #1 v1.5 blocks, checks signatures in software, and converts RSA public
// keys between the token's file layout, CryptoAPI blobs and DER. PublicKey is the form in the
// middle: the parsers fill it, and PublicKeyBlob writes it out for encoding or import. Compute
// must succeed before SignatureBlock or Verify is called, since both use the state it leaves. Key
// numbers stay least significant byte first, whereas blocks and signatures are most significant
// first, so a signature is reversed for the check.
constexpr std::uint8_t kSha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                      0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t kSha256Info[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::uint8_t kSha384Info[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::uint8_t kSha512Info[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
constexpr std::uint8_t kMd5Info[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                     0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

// Each size is the digest length in bytes, and Compute fails if the provider returns another
// length. A new hash also needs a provider in AcquireSoftwareProvider that supports it.
constexpr HashSpec kHashes[] = {
    {"sha1", CALG_SHA1, 20, kSha1Info},       {"sha256", CALG_SHA_256, 32, kSha256Info},
    {"sha384", CALG_SHA_384, 48, kSha384Info}, {"sha512", CALG_SHA_512, 64, kSha512Info},
    {"md5", CALG_MD5, 16, kMd5Info},
};

constexpr int kModulusBits = 1024;
constexpr std::size_t kModulusBytes = kModulusBits / 8;
// The bit length takes the file's first two bytes, so the modulus starts at 2 and the exponent at
// 2 + 128 = 130.
constexpr std::size_t kModulusAt = 2;
constexpr std::size_t kExponentSize = 3;
constexpr DWORD kRsaPublicMagic = 0x31415352;  // "RSA1"
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// PUBLICKEYBLOB: BLOBHEADER, RSAPUBKEY, modulus least significant byte first.
Bytes PublicKeyBlob(const PublicKey& key) {
  // For a 1024-bit key this is 8 + 12 + 128 = 148 bytes. The modulus goes in without reversal, as
  // PublicKey already has the blob's byte order.
  Bytes blob(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + key.modulus.size());
  const BLOBHEADER header = {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, CALG_RSA_SIGN};
  const RSAPUBKEY rsa = {kRsaPublicMagic, static_cast<DWORD>(key.modulus.size() * 8),
                         key.exponent};
  std::memcpy(blob.data(), &header, sizeof header);
  std::memcpy(blob.data() + sizeof header, &rsa, sizeof rsa);
  std::copy(key.modulus.begin(), key.modulus.end(), blob.begin() + sizeof header + sizeof rsa);
  return blob;
}

// The first call has no buffer and only asks for the size; the second writes the DER.
bool EncodeObject(LPCSTR type, const void* object, Bytes* der) {
  DWORD size = 0;
  if (!CryptEncodeObject(kEncoding, type, object, nullptr, &size)) return false;
  der->resize(size);
  if (!CryptEncodeObject(kEncoding, type, object, der->data(), &size)) return false;
  // The size asked for first may be larger than what was written, so the vector is cut to the real
  // length.
  der->resize(size);
  return true;
}
// The AES provider has the SHA-2 hashes; XP names it differently, and the
// enhanced provider still has SHA-1 and MD5.
bool AcquireSoftwareProvider(HCRYPTPROV* provider) {
  struct Candidate {
    const wchar_t* name;
    DWORD type;
  };
  constexpr Candidate kCandidates[] = {{MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES},
                                       {MS_ENH_RSA_AES_PROV_XP_W, PROV_RSA_AES},
                                       {MS_ENHANCED_PROV_W, PROV_RSA_FULL}};
  // The first provider that opens is used. CRYPT_VERIFYCONTEXT opens it without a stored key
  // container, which is enough for hashing and public-key work. If only the last candidate opens,
  // Compute fails later, at CryptCreateHash, for the SHA-2 hashes.
  for (const Candidate& candidate : kCandidates)
    if (CryptAcquireContextW(provider, nullptr, candidate.name, candidate.type,
                             CRYPT_VERIFYCONTEXT))
      return true;
  return false;
}

}  // namespace

const HashSpec* FindHash(const std::string& name) {
  for (const HashSpec& spec : kHashes)
    if (name == spec.name) return &spec;
  return nullptr;
}

bool ParsePublicKeyFile(std::span<const std::uint8_t> file, PublicKey* key) {
  // At least 2 + 128 + 3 = 133 bytes are needed, and bytes after those are ignored. The size is
  // tested first so that file[0] and file[1] exist. The length is least significant byte first: 00
  // 04 gives 0 + 256 * 4 = 1024.
  if (file.size() < kModulusAt + kModulusBytes + kExponentSize ||
      file[0] + 256 * file[1] != kModulusBits)
    return false;
  key->modulus.assign(file.begin() + kModulusAt, file.begin() + kModulusAt + kModulusBytes);
  key->exponent = 0;
  // Runs from the last, most significant byte down to the first: 01 00 01 gives 0x01, then 0x0100,
  // then 0x010001, which is 65537. Decrementing inside the condition lets the unsigned index stop
  // after 0.
  for (std::size_t i = kExponentSize; i-- > 0;)
    key->exponent = (key->exponent << 8) | file[kModulusAt + kModulusBytes + i];
  // A zero modulus or exponent counts as no key. By then key has been overwritten, so callers must
  // go by the result.
  return key->exponent != 0 &&
         std::any_of(key->modulus.begin(), key->modulus.end(), [](std::uint8_t b) { return b; });
}

bool EncodePublicKeyInfo(const PublicKey& key, Bytes* der) {
  const Bytes blob = PublicKeyBlob(key);
  Bytes rsaKey;
  if (!EncodeObject(RSA_CSP_PUBLICKEYBLOB, blob.data(), &rsaKey)) return false;
  static BYTE kNullParameters[] = {0x05, 0x00};
  CERT_PUBLIC_KEY_INFO info = {};
  info.Algorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_RSA);
  info.Algorithm.Parameters = {sizeof kNullParameters, kNullParameters};
  // info only points at the inner DER, so rsaKey has to live until the outer structure is encoded.
  info.PublicKey = {static_cast<DWORD>(rsaKey.size()), rsaKey.data(), 0};
  return EncodeObject(X509_PUBLIC_KEY_INFO, &info, der);
}

bool CertificateKey(std::span<const std::uint8_t> der, PublicKey* key) {
  PCCERT_CONTEXT certificate =
      CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
  if (certificate == nullptr) return false;
  const CRYPT_BIT_BLOB& bits = certificate->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  DWORD size = 0;
  // A failure is kept in ok instead of returning, so that the context is still freed. bits points
  // into that context, which is why the release comes after the second decode.
  bool ok = CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, bits.pbData, bits.cbData, 0,
                              nullptr, &size) != 0;
  Bytes blob(size);
  ok = ok && CryptDecodeObject(kEncoding, RSA_CSP_PUBLICKEYBLOB, bits.pbData, bits.cbData, 0,
                               blob.data(), &size);
  CertFreeCertificateContext(certificate);
  blob.resize(size);
  return ok && ParsePublicKeyBlob(blob, key);
}

// The modulus length comes from the blob itself, so the size is checked again before the copy:
// 1024 bits need 20 + 128 = 148 bytes. Unlike ParsePublicKeyFile this accepts other key sizes; a
// 2048-bit certificate key is read and then compares unequal to a 1024-bit one.
bool ParsePublicKeyBlob(std::span<const std::uint8_t> blob, PublicKey* key) {
  const std::size_t at = sizeof(BLOBHEADER) + sizeof(RSAPUBKEY);
  if (blob.size() < at) return false;
  RSAPUBKEY rsa;
  std::memcpy(&rsa, blob.data() + sizeof(BLOBHEADER), sizeof rsa);
  if (blob.size() < at + rsa.bitlen / 8) return false;
  key->modulus.assign(blob.begin() + at, blob.begin() + at + rsa.bitlen / 8);
  key->exponent = rsa.pubexp;
  return true;
}

// The key and the hash belong to the provider context, so the context goes last. Handles still 0
// are skipped, which covers a Compute that failed partway.
SoftwareHash::~SoftwareHash() {
  if (key_ != 0) CryptDestroyKey(key_);
  if (hash_ != 0) CryptDestroyHash(hash_);
  if (provider_ != 0) CryptReleaseContext(provider_, 0);
}

// Keeps a pointer to spec, so it must outlive this object, as the entries of kHashes do. Call it
// once per object, because the handles it opens go into the same members.
bool SoftwareHash::Compute(const HashSpec& spec, std::span<const std::uint8_t> data) {
  spec_ = &spec;
  if (!AcquireSoftwareProvider(&provider_) ||
      !CryptCreateHash(provider_, spec.algorithm, 0, 0, &hash_) ||
      !CryptHashData(hash_, data.data(), static_cast<DWORD>(data.size()), 0))
    return false;
  digest_.resize(spec.size);
  DWORD length = static_cast<DWORD>(spec.size);
  // length goes in as the buffer size and comes back as the bytes written. Reading the value
  // closes the hash to further data, but Verify can still use it.
  return CryptGetHashParam(hash_, HP_HASHVAL, digest_.data(), &length, 0) && length == spec.size;
}

// Fills the block with FF and then writes the fixed bytes over it. For SHA-256 in 128 bytes the
// tail is 19 + 32 = 51, so the zero separator lands at 128 - 51 - 1 = 76 and FF remains at 2 to
// 75. blockSize must exceed the tail; the longest, for SHA-512, is 19 + 64 = 83 bytes.
Bytes SoftwareHash::SignatureBlock(std::size_t blockSize) const {
  const std::size_t tail = spec_->digestInfo.size() + digest_.size();
  Bytes block(blockSize, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[blockSize - tail - 1] = 0x00;
  std::copy(spec_->digestInfo.begin(), spec_->digestInfo.end(), block.end() - tail);
  std::copy(digest_.begin(), digest_.end(), block.end() - digest_.size());
  return block;
}

// The key is imported on the first call and kept in key_, so one object checks signatures against
// one key only.
bool SoftwareHash::Verify(const PublicKey& key, std::span<const std::uint8_t> signature) {
  const Bytes blob = PublicKeyBlob(key);
  if (key_ == 0 &&
      !CryptImportKey(provider_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key_))
    return false;
  // CryptoAPI takes signatures least significant byte first.
  Bytes reversed(signature.rbegin(), signature.rend());
  return CryptVerifySignatureW(hash_, reversed.data(), static_cast<DWORD>(reversed.size()), key_,
                               nullptr, 0) != 0;
}
}  // namespace tokentool
