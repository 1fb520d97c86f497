// The token's SHA-1 variant (its final-block length field counts only the
// bytes of that block) and the HMAC on top of it that derives session keys.
#include "card/digest.h"

#include <cstring>

#include "support/wipe.h"

namespace vel {
namespace {

constexpr int kChunk = 64;
constexpr int kLengthField = 8;
constexpr int kMaxHmacMessage = 64;
constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5C;
constexpr std::uint32_t kInitialState[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                            0xC3D2E1F0u};

std::uint32_t RotateLeft(std::uint32_t value, int count) {
  return (value << count) | (value >> (32 - count));
}

// The SHA-1 compression function, working words kept in caller storage so
// that they can be wiped with the state.
void Compress(std::uint32_t* state, const std::uint8_t* chunk, std::uint32_t* schedule) {
  for (int t = 0; t < 16; ++t) {
    schedule[t] = (static_cast<std::uint32_t>(chunk[4 * t]) << 24) |
                  (static_cast<std::uint32_t>(chunk[4 * t + 1]) << 16) |
                  (static_cast<std::uint32_t>(chunk[4 * t + 2]) << 8) | chunk[4 * t + 3];
  }
  for (int t = 16; t < 80; ++t) {
    schedule[t] = RotateLeft(schedule[t - 3] ^ schedule[t - 8] ^ schedule[t - 14] ^ schedule[t - 16], 1);
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f;
    std::uint32_t k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const std::uint32_t next = RotateLeft(a, 5) + f + e + k + schedule[t];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void StoreLength(std::uint8_t* fieldEnd, std::uint64_t bits) {
  for (int i = 1; i <= kLengthField; ++i) {
    fieldEnd[-i] = static_cast<std::uint8_t>(bits);
    bits >>= 8;
  }
}

}  // namespace

// A final partial block of 56 to 63 bytes takes two padding blocks, as in
// SHA-1, whether or not whole blocks precede it; the length field of the
// second holds 8 * r like every final block of this digest.
void TokenDigest(const std::uint8_t* message, int length, std::uint8_t* digest) {
  std::uint32_t state[5];
  std::uint32_t schedule[80];
  std::uint8_t tail[2 * kChunk];
  std::memcpy(state, kInitialState, sizeof state);

  const int whole = length / kChunk;
  const int rest = length - whole * kChunk;
  for (int i = 0; i < whole; ++i) Compress(state, message + i * kChunk, schedule);

  if (rest != 0 || length == 0) {
    const int tailSize = rest < kChunk - kLengthField ? kChunk : 2 * kChunk;
    std::memset(tail, 0, sizeof tail);
    if (rest != 0) std::memcpy(tail, message + whole * kChunk, static_cast<std::size_t>(rest));
    tail[rest] = 0x80;
    StoreLength(tail + tailSize, 8u * static_cast<std::uint64_t>(rest));
    for (int offset = 0; offset < tailSize; offset += kChunk) Compress(state, tail + offset, schedule);
  }

  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = static_cast<std::uint8_t>(state[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(state[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(state[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(state[i]);
  }
  SecureWipe(state, sizeof state);
  SecureWipe(schedule, sizeof schedule);
  SecureWipe(tail, sizeof tail);
}

}  // namespace vel

int VEL_WINAPI hmac_sha(const std::uint8_t* message, int messageLength, const std::uint8_t* key,
                        int keyLength, std::uint8_t* digest) {
  using vel::kChunk;
  // Negative counts name no buffer and are refused like an overlong message.
  if (messageLength < 0 || messageLength > vel::kMaxHmacMessage || keyLength < 0) return 0;

  std::uint8_t paddedKey[kChunk] = {};
  if (keyLength > kChunk) {
    vel::TokenDigest(key, keyLength, paddedKey);
  } else if (keyLength > 0) {
    std::memcpy(paddedKey, key, static_cast<std::size_t>(keyLength));
  }

  std::uint8_t input[kChunk + vel::kMaxHmacMessage];
  for (int i = 0; i < kChunk; ++i) input[i] = paddedKey[i] ^ vel::kInnerPad;
  if (messageLength > 0) std::memcpy(input + kChunk, message, static_cast<std::size_t>(messageLength));
  std::uint8_t inner[vel::kDigestSize];
  vel::TokenDigest(input, kChunk + messageLength, inner);

  for (int i = 0; i < kChunk; ++i) input[i] = paddedKey[i] ^ vel::kOuterPad;
  std::memcpy(input + kChunk, inner, sizeof inner);
  vel::TokenDigest(input, kChunk + vel::kDigestSize, digest);

  vel::SecureWipe(paddedKey, sizeof paddedKey);
  vel::SecureWipe(input, sizeof input);
  vel::SecureWipe(inner, sizeof inner);
  return 1;
}
