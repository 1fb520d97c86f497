/*
 * Builds signature blocks and takes encryption blocks apart, working in place in the caller's
 * buffer. SignaturePaddingFor turns a hash algorithm into a padding, which EncodeSignatureBlock
 * uses to pick the prefix. Blocks are laid out here with the most significant byte first, so
 * encoding reverses as its last step and decoding as its first.
 */
#include "provider/blocks.h"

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
constexpr std::size_t kBlockOverhead = 3;  // 00 01 ... 00

struct Prefix {
  const std::uint8_t* bytes;
  std::size_t length;
};

Prefix PrefixOf(SignaturePadding padding) {
  switch (padding) {
    case SignaturePadding::Md2: return {kMd2Prefix, sizeof kMd2Prefix};
    case SignaturePadding::Md5: return {kMd5Prefix, sizeof kMd5Prefix};
    case SignaturePadding::Sha1: return {kSha1Prefix, sizeof kSha1Prefix};
    case SignaturePadding::None: break;
  }
  // A zero length lets the encoder treat the case without prefix through the same arithmetic.
  return {nullptr, 0};
}
}  // namespace

bool SignaturePaddingFor(std::uint32_t algorithm, SignaturePadding* padding) {
  switch (algorithm) {
    case kCalgMd2: *padding = SignaturePadding::Md2; return true;
    case kCalgMd5: *padding = SignaturePadding::Md5; return true;
    case kCalgSha1: *padding = SignaturePadding::Sha1; return true;
    case kCalgSsl3ShaMd5: *padding = SignaturePadding::None; return true;
    default: return false;
  }
}

void ReverseBytes(std::uint8_t* buffer, std::size_t length) {
  // high is one past the upper byte, so length 0 needs no special case. With 5 bytes, 0 and 4 then
  // 1 and 3 swap, and byte 2 stays.
  for (std::size_t low = 0, high = length; low + 1 < high; ++low, --high)
    std::swap(buffer[low], buffer[high - 1]);
}

bool EncodeSignatureBlock(std::uint8_t* work, std::size_t hashLength, std::size_t blockLength,
                          SignaturePadding padding) {
  const Prefix prefix = PrefixOf(padding);
  // The first test protects the 128-byte copy below and keeps the sum from wrapping.
  if (hashLength > kSignatureBlockSize || hashLength + prefix.length + kBlockOverhead > blockLength)
    return false;
  // The value sits at the start of work, where the header and the FF fill would overwrite it.
  std::uint8_t hash[kSignatureBlockSize];
  std::memcpy(hash, work, hashLength);
  work[0] = 0x00;
  work[1] = 0x01;
  std::memset(work + 2, 0xFF, blockLength - 2);
  // For SHA-1 in 128 bytes the value starts at 108, its 15-byte prefix at 93 and the zero
  // separator is at 92, leaving FF in bytes 2 to 91.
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
  // The first zero after the type byte ends the padding; later zeros belong to the message. A
  // separator at 79 of 128 bytes gives offset 80 and length 48.
  const void* zero = std::memchr(block + 2, 0x00, length - 2);
  if (zero == nullptr) return false;
  const std::size_t separator =
      static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - block);
  *messageOffset = separator + 1;
  *messageLength = length - separator - 1;
  return true;
}
}  // namespace vel
