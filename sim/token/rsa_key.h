// The token's 1024-bit RSA keys: generation, the two key-file formats and the
// private-key operation by the Chinese remainder theorem.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "sim/token/bignum.h"

namespace sim {
constexpr std::size_t kModulusBytes = 128;
constexpr std::size_t kPrimeBytes = kModulusBytes / 2;
constexpr std::size_t kPublicKeyFileSize = 194;
constexpr std::size_t kPrivateKeyObjectSize = 5 * kPrimeBytes;
constexpr std::uint32_t kPublicExponent = 65537;

struct RsaKey {
  BigNum n, p, q, dp, dq, qinv;
};

RsaKey GenerateRsaKey(TokenRandom& random);

// 00 04, the modulus least significant byte first, 01 00 01, zeros.
std::array<std::uint8_t, kPublicKeyFileSize> PublicKeyFile(const RsaKey& key);
// p, q, dp, dq, qinv, each 64 bytes least significant byte first.
std::array<std::uint8_t, kPrivateKeyObjectSize> PrivateKeyObject(const RsaKey& key);
// The key of a private-key object, or nothing when its primes cannot be a key.
std::optional<RsaKey> ParsePrivateKeyObject(const std::uint8_t* object);

// The raw private-key operation on a block that travels least significant byte
// first; nothing when the block is not below the modulus.
std::optional<std::array<std::uint8_t, kModulusBytes>> RsaPrivate(
    const RsaKey& key, const std::uint8_t* blockLe);
}  // namespace sim
