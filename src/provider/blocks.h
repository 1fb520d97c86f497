// PKCS #1 blocks of the token's 1024-bit keys: the v1.5 signature block built
// from a hash value, the v1.5 and OAEP encryption blocks the token returns,
// and the byte reversal between the provider's order and the token's.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vel {
constexpr std::size_t kSignatureBlockSize = 128;

// Which DigestInfo prefix goes in front of the hash value.
enum class SignaturePadding { None, Md2, Md5, Sha1, Sha256, Sha384, Sha512 };

// The padding for a hash algorithm: MD2, MD5, SHA-1, SHA-256, SHA-384,
// SHA-512, and SSL3 SHAMD5 without prefix; false for any other algorithm.
bool SignaturePaddingFor(std::uint32_t algorithm, SignaturePadding* padding);

// Byte i changes places with byte length - 1 - i.
void ReverseBytes(std::uint8_t* buffer, std::size_t length);

// work holds the hash value (hashLength bytes) at its start and at least
// blockLength bytes; it receives the EMSA-PKCS1-v1_5 block of blockLength
// bytes, least significant byte first. False when the value is not of the
// prefix's length, or the value and its prefix leave no room for the
// padding.
bool EncodeSignatureBlock(std::uint8_t* work, std::size_t hashLength, std::size_t blockLength,
                          SignaturePadding padding);

// Reverses the block in place (most significant byte first) and finds the
// message of an encryption block (00 02, at least 8 non-zero padding bytes,
// 00, message): its offset and length in the reversed block, or false.
bool DecodeEncryptionBlock(std::uint8_t* block, std::size_t length, std::size_t* messageOffset,
                           std::size_t* messageLength);

// SHA-1 of a byte string, from whoever can compute it (the software provider
// in the module, a library in the tests).
using Sha1Function = std::function<bool(const std::uint8_t* data, std::size_t length,
                                        std::array<std::uint8_t, 20>* digest)>;
// As DecodeEncryptionBlock for an OAEP block (SHA-1, MGF1 with SHA-1, empty
// label, as the system's providers make them): the message is decoded in
// place in the reversed block. False for a block that does not check out.
bool DecodeOaepBlock(std::uint8_t* block, std::size_t length, const Sha1Function& sha1,
                     std::size_t* messageOffset, std::size_t* messageLength);
}  // namespace vel
