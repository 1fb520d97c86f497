// What the tool asks of the system's software provider and certificate
// functions: hashes, the PKCS #1 v1.5 signature block, RSA public keys (from
// the token's public-key file, as SubjectPublicKeyInfo, from a certificate)
// and signature checks.
#pragma once
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdint>
#include <span>
#include <string>

#include "tools/tokentool/data_io.h"

namespace tokentool {
struct HashSpec {
  const char* name;
  ALG_ID algorithm;
  std::size_t size;
  std::span<const std::uint8_t> digestInfo;  // the DER prefix in front of the digest
};
// The hash of --hash (sha1, sha256, sha384, sha512, md5); null for another name.
const HashSpec* FindHash(const std::string& name);

// An RSA public key: modulus least significant byte first, as the token's
// public-key file and the provider's key blobs hold it.
struct PublicKey {
  Bytes modulus;
  DWORD exponent = 0;
  bool operator==(const PublicKey&) const = default;
};
// The key of the token's public-key file; false when the file holds none.
bool ParsePublicKeyFile(std::span<const std::uint8_t> file, PublicKey* key);
// SubjectPublicKeyInfo DER of the key.
bool EncodePublicKeyInfo(const PublicKey& key, Bytes* der);
// The subject's RSA key of a DER certificate; false when it is not one.
bool CertificateKey(std::span<const std::uint8_t> der, PublicKey* key);
// The key of a PUBLICKEYBLOB (BLOBHEADER, RSAPUBKEY, modulus).
bool ParsePublicKeyBlob(std::span<const std::uint8_t> blob, PublicKey* key);

// The software provider with one hash of the data, released together.
class SoftwareHash {
 public:
  SoftwareHash() = default;
  ~SoftwareHash();
  SoftwareHash(const SoftwareHash&) = delete;
  SoftwareHash& operator=(const SoftwareHash&) = delete;

  // Hashes the data; false (the error in GetLastError) when the provider fails.
  bool Compute(const HashSpec& spec, std::span<const std::uint8_t> data);
  // 00 01 FF .. FF 00 DigestInfo digest, most significant byte first.
  Bytes SignatureBlock(std::size_t blockSize) const;
  // Checks a signature (most significant byte first) with the key.
  bool Verify(const PublicKey& key, std::span<const std::uint8_t> signature);

 private:
  const HashSpec* spec_ = nullptr;
  HCRYPTPROV provider_ = 0;
  HCRYPTHASH hash_ = 0;
  HCRYPTKEY key_ = 0;
  Bytes digest_;
};
}  // namespace tokentool
