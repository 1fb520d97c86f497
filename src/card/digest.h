// The token's SHA-1 variant and the HMAC built on it, which derives the
// secure-messaging session keys on both sides.
#pragma once
#include <cstdint>

#include "support/api.h"

namespace vel {
constexpr int kDigestSize = 20;
// SHA-1 compression with the token's rule for the final block's length field.
void TokenDigest(const std::uint8_t* message, int length, std::uint8_t* digest);
}  // namespace vel

// 1 with 20 bytes written to digest; 0 for a message over 64 bytes.
VEL_API int VEL_WINAPI hmac_sha(const std::uint8_t* message, int messageLength,
                                const std::uint8_t* key, int keyLength, std::uint8_t* digest);
