// CryptoAPI key blobs as the provider reads and writes them: the header, the
// PUBLICKEYBLOB, the body of a PRIVATEKEYBLOB and the SIMPLEBLOB. Every field
// is read only after the blob's length has been checked to hold it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "token/certs.h"
#include "token/keyops.h"

namespace vel {
constexpr std::size_t kBlobHeaderSize = 8;            // BLOBHEADER
constexpr std::size_t kPublicKeyBlobHeaderSize = 20;  // BLOBHEADER + RSAPUBKEY
constexpr std::size_t kSimpleBlobHeaderSize = 12;     // BLOBHEADER + the wrapping ALG_ID
constexpr std::size_t kSimpleBlobKeyLimit = 128;      // one block of a 1024-bit key
constexpr std::size_t kPrivateKeyBodyLimit = 1024;
constexpr std::uint32_t kRsa1Magic = 0x31415352;
constexpr std::uint32_t kRsa2Magic = 0x32415352;
constexpr std::uint32_t kRsaExponent = 65537;
constexpr std::uint32_t kPublicKeyBitLimit = 16384;  // the software provider's largest RSA key

struct BlobHeader {
  std::uint8_t Type;
  std::uint8_t Version;
  std::uint32_t Algorithm;
};
// False when the blob is shorter than its 8-byte header.
bool ReadBlobHeader(const std::uint8_t* blob, std::size_t length, BlobHeader* header);

// The key of a PUBLICKEYBLOB; the modulus points into the blob.
struct PublicKeyBlobView {
  std::uint32_t BitLength;
  std::uint32_t Exponent;
  const std::uint8_t* Modulus;
  std::size_t ModulusLength;  // (bits + 7) / 8
};
// 0, or kNteBadData for a blob that does not hold the modulus its bit length
// announces (or announces none, or more than the software provider takes).
std::uint32_t ParsePublicKeyBlob(const std::uint8_t* blob, std::size_t length,
                                 PublicKeyBlobView* key);
std::size_t PublicKeyBlobLength(std::uint32_t bitLength);
// The provider's PUBLICKEYBLOB: modulus (bits + 7) / 8 bytes, the exponent.
std::vector<std::uint8_t> BuildPublicKeyBlob(std::uint32_t algorithm, std::uint32_t bitLength,
                                             const std::uint8_t* modulus, std::uint32_t exponent);

// A 1024-bit key pair from a PRIVATEKEYBLOB body, in the token layer's parts
// (each in the blob's order; the private exponent zero-filled). Wiped when it
// goes.
struct PrivateKeyMaterial {
  static constexpr std::size_t kModulusBytes = kTokenModulusBits / 8;
  static constexpr std::size_t kHalfBytes = kTokenModulusBits / 16;
  std::uint8_t Modulus[kModulusBytes];
  std::uint8_t Exponent[4];
  std::uint8_t PrivateExponent[kModulusBytes];
  std::uint8_t Prime1[kHalfBytes];
  std::uint8_t Prime2[kHalfBytes];
  std::uint8_t Exponent1[kHalfBytes];
  std::uint8_t Exponent2[kHalfBytes];
  std::uint8_t Coefficient[kHalfBytes];

  PrivateKeyMaterial();
  PrivateKeyMaterial(const PrivateKeyMaterial&) = delete;
  PrivateKeyMaterial& operator=(const PrivateKeyMaterial&) = delete;
  ~PrivateKeyMaterial();
  PublicKeyParts PublicParts();
  RsaPrivateParts PrivateParts() const;
};
// Parses the body after the BLOBHEADER: 0; kNteBadType when the magic is not
// "RSA2" or the exponent not 65537; kNteBadData when the key is not of the
// token's 1024 bits or the body is shorter than its parts.
std::uint32_t ParsePrivateKeyBody(const std::uint8_t* body, std::size_t length,
                                  PrivateKeyMaterial* key);

// The encrypted session key after the 12 header bytes of a SIMPLEBLOB: 0, or
// kNteBadData when there is none or more than one block.
std::uint32_t SimpleBlobKey(const std::uint8_t* blob, std::size_t length,
                            const std::uint8_t** encryptedKey, std::size_t* keyLength);
// The caller's 12 header bytes followed by the new encrypted key.
std::vector<std::uint8_t> BuildSimpleBlob(const std::uint8_t* header,
                                          const std::uint8_t* encryptedKey, std::size_t keyLength);
}  // namespace vel
