/*
 * Splits CryptoAPI key blobs into their parts and assembles new blobs from such parts. The
 * public-key and session-key parsers hand back pointers into the caller's bytes, so the blob must
 * outlive them; the private-key parser copies into an object that wipes itself. A parser writes
 * its outputs only after the last check has passed, so a refused blob leaves them as they were.
 * Integers wider than a byte go through the two little-endian helpers.
 */
#include "provider/blobs.h"

#include <cstring>

#include "provider/codes.h"
#include "support/wipe.h"

namespace vel {
namespace {
constexpr std::size_t kRsaPubKeySize = 12;  // magic, bit length, exponent

// Assembled byte by byte, so the address needs no alignment: 01 00 01 00 gives 65537.
std::uint32_t ReadLe32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void WriteLe32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
}  // namespace

bool ReadBlobHeader(const std::uint8_t* blob, std::size_t length, BlobHeader* header) {
  if (blob == nullptr || length < kBlobHeaderSize) return false;
  header->Type = blob[0];
  header->Version = blob[1];
  // Bytes 2 and 3 are the reserved field of the BLOBHEADER and are passed over.
  header->Algorithm = ReadLe32(blob + 4);
  return true;
}

std::uint32_t ParsePublicKeyBlob(const std::uint8_t* blob, std::size_t length,
                                 PublicKeyBlobView* key) {
  if (length < kPublicKeyBlobHeaderSize) return kNteBadData;
  const std::uint32_t bits = ReadLe32(blob + 12);
  // The upper limit also keeps bits + 7 below from wrapping in 32 bits.
  if (bits == 0 || bits > kPublicKeyBitLimit) return kNteBadData;
  // Rounded up to whole bytes: 1024 bits take 128, 1025 take 129.
  const std::size_t modulusLength = (bits + 7) / 8;
  // The subtraction cannot wrap, since length is at least the header size here.
  if (length - kPublicKeyBlobHeaderSize < modulusLength) return kNteBadData;
  key->BitLength = bits;
  key->Exponent = ReadLe32(blob + 16);
  key->Modulus = blob + kPublicKeyBlobHeaderSize;
  key->ModulusLength = modulusLength;
  return 0;
}

std::size_t PublicKeyBlobLength(std::uint32_t bitLength) {
  return kPublicKeyBlobHeaderSize + (static_cast<std::size_t>(bitLength) + 7) / 8;
}

std::vector<std::uint8_t> BuildPublicKeyBlob(std::uint32_t algorithm, std::uint32_t bitLength,
                                             const std::uint8_t* modulus, std::uint32_t exponent) {
  // The zero fill also sets the reserved bytes 2 and 3, which no line below writes.
  std::vector<std::uint8_t> blob(PublicKeyBlobLength(bitLength), 0);
  blob[0] = kBlobTypePublicKey;
  blob[1] = kBlobVersion;
  WriteLe32(&blob[4], algorithm);
  WriteLe32(&blob[8], kRsa1Magic);
  WriteLe32(&blob[12], bitLength);
  WriteLe32(&blob[16], exponent);
  // A bit length of 0 leaves no modulus bytes, and indexing the vector at its end would be
  // invalid.
  if (blob.size() > kPublicKeyBlobHeaderSize)
    std::memcpy(&blob[kPublicKeyBlobHeaderSize], modulus, blob.size() - kPublicKeyBlobHeaderSize);
  return blob;
}

PrivateKeyMaterial::PrivateKeyMaterial() { SecureWipe(this, sizeof *this); }
PrivateKeyMaterial::~PrivateKeyMaterial() { SecureWipe(this, sizeof *this); }

PublicKeyParts PrivateKeyMaterial::PublicParts() {
  return PublicKeyParts{kTokenModulusBits, Modulus, Exponent};
}

RsaPrivateParts PrivateKeyMaterial::PrivateParts() const {
  // The coefficient comes before the two CRT exponents here but after them in the blob body; the
  // initialiser goes by position.
  return RsaPrivateParts{kTokenModulusBits, PrivateExponent, Prime1,   Prime2,
                         Coefficient,       Exponent1,       Exponent2};
}

std::uint32_t ParsePrivateKeyBody(const std::uint8_t* body, std::size_t length,
                                  PrivateKeyMaterial* key) {
  if (length < kRsaPubKeySize) return kNteBadData;
  if (ReadLe32(body) != kRsa2Magic || ReadLe32(body + 8) != kRsaExponent) return kNteBadType;
  // The token's key files hold 1024-bit keys only.
  if (ReadLe32(body + 4) != kTokenModulusBits) return kNteBadData;
  constexpr std::size_t kHalf = PrivateKeyMaterial::kHalfBytes;
  // 12 + 128 + 5 * 64 = 460 bytes. The private exponent that follows in a full body is not needed,
  // so it is not counted.
  constexpr std::size_t kNeeded = kRsaPubKeySize + PrivateKeyMaterial::kModulusBytes + 5 * kHalf;
  if (length < kNeeded) return kNteBadData;
  const std::uint8_t* at = body + kRsaPubKeySize;
  std::memcpy(key->Modulus, at, sizeof key->Modulus);
  at += sizeof key->Modulus;
  // The list follows the order of the parts in the body; changing it would load primes and
  // exponents into the wrong fields.
  for (std::uint8_t* part :
       {key->Prime1, key->Prime2, key->Exponent1, key->Exponent2, key->Coefficient}) {
    std::memcpy(part, at, kHalf);
    at += kHalf;
  }
  WriteLe32(key->Exponent, kRsaExponent);
  std::memset(key->PrivateExponent, 0, sizeof key->PrivateExponent);
  return 0;
}

std::uint32_t SimpleBlobKey(const std::uint8_t* blob, std::size_t length,
                            const std::uint8_t** encryptedKey, std::size_t* keyLength) {
  // Refusing an equal length rules out an empty key and keeps the subtraction from wrapping; 13 to
  // 140 bytes pass.
  if (length <= kSimpleBlobHeaderSize || length - kSimpleBlobHeaderSize > kSimpleBlobKeyLimit)
    return kNteBadData;
  *encryptedKey = blob + kSimpleBlobHeaderSize;
  *keyLength = length - kSimpleBlobHeaderSize;
  return 0;
}

std::vector<std::uint8_t> BuildSimpleBlob(const std::uint8_t* header,
                                          const std::uint8_t* encryptedKey, std::size_t keyLength) {
  std::vector<std::uint8_t> blob(kSimpleBlobHeaderSize + keyLength);
  std::memcpy(blob.data(), header, kSimpleBlobHeaderSize);
  if (keyLength != 0) std::memcpy(blob.data() + kSimpleBlobHeaderSize, encryptedKey, keyLength);
  return blob;
}
}  // namespace vel
