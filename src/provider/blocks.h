// PKCS #1 v1.5 blocks of the token's 1024-bit keys: the signature block built
// from a hash value, the encryption block the token returns, and the byte
// reversal between the provider's order and the token's.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vel {
constexpr std::size_t kSignatureBlockSize = 128;

// Which DigestInfo prefix goes in front of the hash value.
enum class SignaturePadding { None, Md2, Md5, Sha1 };

// The padding for a hash algorithm: MD2, MD5, SHA-1, and SSL3 SHAMD5 without
// prefix; false for any other algorithm.
bool SignaturePaddingFor(std::uint32_t algorithm, SignaturePadding* padding);

// Byte i changes places with byte length - 1 - i.
void ReverseBytes(std::uint8_t* buffer, std::size_t length);

// work holds the hash value (hashLength bytes) at its start and at least
// blockLength bytes; it receives the EMSA-PKCS1-v1_5 block of blockLength
// bytes, least significant byte first. False when the value and its prefix
// leave no room for the padding.
bool EncodeSignatureBlock(std::uint8_t* work, std::size_t hashLength, std::size_t blockLength,
                          SignaturePadding padding);

// Reverses the block in place (most significant byte first) and finds the
// message of an encryption block (00 02 padding 00 message): its offset and
// length in the reversed block, or false.
bool DecodeEncryptionBlock(std::uint8_t* block, std::size_t length, std::size_t* messageOffset,
                           std::size_t* messageLength);
}  // namespace vel
