/*
 * Builds and takes apart the padded blocks that RSA works on: signature blocks with a DigestInfo,
 * and encryption blocks with either random nonzero padding or OAEP. Blocks are laid out here with
 * the most significant byte first, while callers hold them in the opposite order, so encoding
 * reverses at its end and decoding at its start. All of it happens in the caller's buffer. The
 * decoders return the message as an offset and length into that reversed buffer, whose contents
 * have changed even when they return false.
 */
#include "provider/blocks.h"

#include <array>
#include <cstring>
#include <utility>

#include "provider/codes.h"

namespace vel {
namespace {
// DigestInfo prefixes of RFC 8017, section 9.2, note 1.
constexpr std::uint8_t kMd2Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
constexpr std::uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                       0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                        0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::uint8_t kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                          0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                          0x03, 0x05, 0x00, 0x04, 0x40};
constexpr std::size_t kBlockOverhead = 3;  // 00 01 ... 00
constexpr std::size_t kLeastPadding = 8;   // of an encryption block
constexpr std::size_t kSha1Size = 20;

struct Prefix {
  const std::uint8_t* bytes;
  std::size_t length;
};

// None yields a zero length, which lets the encoder use the same arithmetic with and without a
// DigestInfo.
Prefix PrefixOf(SignaturePadding padding) {
  switch (padding) {
    case SignaturePadding::Md2: return {kMd2Prefix, sizeof kMd2Prefix};
    case SignaturePadding::Md5: return {kMd5Prefix, sizeof kMd5Prefix};
    case SignaturePadding::Sha1: return {kSha1Prefix, sizeof kSha1Prefix};
    case SignaturePadding::Sha256: return {kSha256Prefix, sizeof kSha256Prefix};
    case SignaturePadding::Sha384: return {kSha384Prefix, sizeof kSha384Prefix};
    case SignaturePadding::Sha512: return {kSha512Prefix, sizeof kSha512Prefix};
    case SignaturePadding::None: break;
  }
  return {nullptr, 0};
}
// MGF1 with SHA-1 (RFC 8017, B.2.1): the mask of length bytes, XORed into data.
bool MaskWithMgf1(const std::uint8_t* seed, std::size_t seedLength, std::uint8_t* data,
                  std::size_t length, const Sha1Function& sha1) {
  // Holds the seed followed by the four-byte counter, so the seed may be at most one block long.
  std::uint8_t input[kSignatureBlockSize + 4];
  if (seedLength > kSignatureBlockSize) return false;
  std::memcpy(input, seed, seedLength);
  // Each round hashes the seed with the next counter and gives 20 mask bytes. For 107 bytes that
  // is six rounds, the last using only 7 bytes of its digest.
  for (std::uint32_t counter = 0, done = 0; done < length; ++counter) {
    input[seedLength] = static_cast<std::uint8_t>(counter >> 24);
    input[seedLength + 1] = static_cast<std::uint8_t>(counter >> 16);
    input[seedLength + 2] = static_cast<std::uint8_t>(counter >> 8);
    input[seedLength + 3] = static_cast<std::uint8_t>(counter);
    std::array<std::uint8_t, kSha1Size> digest;
    if (!sha1(input, seedLength + 4, &digest)) return false;
    for (std::size_t i = 0; i < kSha1Size && done < length; ++i, ++done) data[done] ^= digest[i];
  }
  return true;
}
}  // namespace

// The SSL3 pair of hashes succeeds with None, meaning its value is signed without a DigestInfo. An
// unknown algorithm returns false and leaves the padding unset.
bool SignaturePaddingFor(std::uint32_t algorithm, SignaturePadding* padding) {
  switch (algorithm) {
    case kCalgMd2: *padding = SignaturePadding::Md2; return true;
    case kCalgMd5: *padding = SignaturePadding::Md5; return true;
    case kCalgSha1: *padding = SignaturePadding::Sha1; return true;
    case kCalgSha256: *padding = SignaturePadding::Sha256; return true;
    case kCalgSha384: *padding = SignaturePadding::Sha384; return true;
    case kCalgSha512: *padding = SignaturePadding::Sha512; return true;
    case kCalgSsl3ShaMd5: *padding = SignaturePadding::None; return true;
    default: return false;
  }
}

void ReverseBytes(std::uint8_t* buffer, std::size_t length) {
  // high stands one past the upper byte, so a length of 0 or 1 ends the loop at once without
  // wrapping.
  for (std::size_t low = 0, high = length; low + 1 < high; ++low, --high)
    std::swap(buffer[low], buffer[high - 1]);
}

// The hash comes in at the start of work, which must have room for blockLength bytes. With SHA-1
// and a 128-byte block, the hash goes to offset 108, the 15-byte prefix to 93 and the zero
// separator to 92, leaving FF in 2 to 91.
bool EncodeSignatureBlock(std::uint8_t* work, std::size_t hashLength, std::size_t blockLength,
                          SignaturePadding padding) {
  const Prefix prefix = PrefixOf(padding);
  // The first test bounds the copy into the local array; the second guarantees room for the three
  // fixed bytes, so the offsets below cannot wrap.
  if (hashLength > kSignatureBlockSize || hashLength + prefix.length + kBlockOverhead > blockLength)
    return false;
  // The DigestInfo ends in the length of the value it announces.
  if (prefix.length != 0 && prefix.bytes[prefix.length - 1] != hashLength) return false;
  // Set aside first, because the FF fill overwrites the place where the caller left the hash.
  std::uint8_t hash[kSignatureBlockSize];
  std::memcpy(hash, work, hashLength);
  work[0] = 0x00;
  work[1] = 0x01;
  std::memset(work + 2, 0xFF, blockLength - 2);
  const std::size_t valueAt = blockLength - hashLength;
  const std::size_t prefixAt = valueAt - prefix.length;
  work[prefixAt - 1] = 0x00;
  if (prefix.length != 0) std::memcpy(work + prefixAt, prefix.bytes, prefix.length);
  std::memcpy(work + valueAt, hash, hashLength);
  ReverseBytes(work, blockLength);
  return true;
}

bool DecodeEncryptionBlock(std::uint8_t* block, std::size_t length, std::size_t* messageOffset,
                           std::size_t* messageLength) {
  ReverseBytes(block, length);
  if (length < 2 || block[0] != 0x00 || block[1] != 0x02) return false;
  // The padding contains no zero byte, so the first zero after the two leading bytes ends it.
  const void* zero = std::memchr(block + 2, 0x00, length - 2);
  if (zero == nullptr) return false;
  const std::size_t separator =
      static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - block);
  // The separator may stand at index 10 at the earliest. In a 128-byte block with the zero at 107,
  // the message starts at 108 and has 20 bytes; a zero in the last byte gives an empty message.
  if (separator < 2 + kLeastPadding) return false;
  *messageOffset = separator + 1;
  *messageLength = length - separator - 1;
  return true;
}

// In a 128-byte block the seed takes bytes 1 to 20 and the data block the remaining 107. A 5-byte
// message then has its 01 marker at data index 101, so its offset is 1 + 20 + 101 + 1 = 123.
bool DecodeOaepBlock(std::uint8_t* block, std::size_t length, const Sha1Function& sha1,
                     std::size_t* messageOffset, std::size_t* messageLength) {
  ReverseBytes(block, length);
  // 00, the masked seed, the masked data block (label hash, zeros, 01, message).
  if (length < 2 * kSha1Size + 2 || length > kSignatureBlockSize || block[0] != 0x00) return false;
  std::uint8_t* seed = block + 1;
  std::uint8_t* data = block + 1 + kSha1Size;
  // At least 21 after the length check, enough for the label hash and the 01 marker.
  const std::size_t dataLength = length - 1 - kSha1Size;
  std::array<std::uint8_t, kSha1Size> labelHash;
  // The order matters: the seed is unmasked with the still masked data block, and only the
  // recovered seed can unmask the data. The last call hashes the empty label.
  if (!MaskWithMgf1(data, dataLength, seed, kSha1Size, sha1) ||
      !MaskWithMgf1(seed, kSha1Size, data, dataLength, sha1) ||
      !sha1(nullptr, 0, &labelHash))
    return false;
  bool good = std::memcmp(data, labelHash.data(), kSha1Size) == 0;
  std::size_t at = kSha1Size;
  while (at < dataLength && data[at] == 0x00) ++at;
  // The range test comes before the read because a data block with only zeros after the hash runs
  // the index to the end.
  good = good && at < dataLength && data[at] == 0x01;
  if (!good) return false;
  *messageOffset = 1 + kSha1Size + at + 1;
  *messageLength = length - *messageOffset;
  return true;
}
}  // namespace vel
