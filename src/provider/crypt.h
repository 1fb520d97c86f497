// Encryption, decryption and random: the software provider's work with a
// check that the token is there, and RSA decryption on the token.
#pragma once
#include <cstdint>
#include <vector>

#include "provider/blocks.h"
#include "provider/records.h"
#include "support/api.h"

namespace vel {
// The token's private-key operation on a 128-byte ciphertext (least
// significant byte first), with the plain PIN dialog when a PIN is needed,
// then the encryption padding removed (PKCS #1 v1.5, or OAEP with oaepSha1
// given): the message goes to destination (capacity bytes) and its length to
// *length. 0, or NTE_FAIL for another length, a card error, a cancelled PIN
// or a bad padding.
std::uint32_t DecryptOnToken(DeviceHandle device, const std::uint8_t* ciphertext,
                             std::uint32_t ciphertextLength,
                             const std::vector<std::uint8_t>& privateKeyRef, std::uint8_t keyNumber,
                             std::uint8_t* destination, std::uint32_t capacity,
                             std::uint32_t* length, const Sha1Function* oaepSha1);

// Decryption flags of the token's keys: none (PKCS #1 v1.5) or CRYPT_OAEP;
// NTE_BAD_FLAGS for any other, which would otherwise go unheeded. The SHA-1
// of an OAEP block is the context's software provider's.
std::uint32_t TokenDecryptionPadding(std::uint32_t flags, SoftwareHandle provider,
                                     Sha1Function* sha1, const Sha1Function** oaep);
}  // namespace vel
