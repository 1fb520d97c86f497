// DES (FIPS 46-3), the 0x80 block padding, and two-key triple DES in ECB, CBC
// and retail-MAC modes, all on caller buffers.
#pragma once
#include <cstdint>

#include "support/api.h"

namespace vel {
// decrypt: 0 encrypt, 1 decrypt. in and out may be the same buffer.
void DesBlock(int decrypt, const std::uint8_t* in, const std::uint8_t* key, std::uint8_t* out);

// Appends 0x80 and zeros up to the next multiple of 8 (a whole block when n is
// already one); the buffer needs room for 8 more bytes. Returns the new length.
int PadToBlock(std::uint8_t* buffer, int n);

// Cal3DES modes.
constexpr int kDesEcbEncrypt = 1;
constexpr int kDesEcbDecrypt = 2;
constexpr int kDesCbcEncrypt = 3;
constexpr int kDesCbcDecrypt = 4;
constexpr int kDesMac8 = 5;
constexpr int kDesMac4 = 6;
constexpr int kDesBadMode = -2;
constexpr int kDesBadLength = -3;
}  // namespace vel

// 0 on success, -2 unknown mode, -3 unaligned length in a decrypting mode.
// An unaligned input in the other modes is padded in place (room for 7 bytes).
VEL_API int VEL_WINAPI Cal3DES(std::uint8_t* input, std::uint8_t* output, int mode, int length,
                               const std::uint8_t* key1, const std::uint8_t* key2,
                               const std::uint8_t* iv);
