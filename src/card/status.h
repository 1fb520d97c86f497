// Card status words and the card layer's own negative results.
#pragma once

namespace vel {
// Status words (SW1 * 256 + SW2).
constexpr int kSwSuccess = 0x9000;
constexpr int kSwFileNotFound = 0x6A82;
constexpr int kSwWrongPinMac = 0x6988;      // protected command failed its MAC: wrong PIN
constexpr int kSwPinBlocked = 0x6983;
constexpr int kSwTriesLeftBase = 0x63C0;    // 0x63Cx: x tries left
constexpr int kSwTriesLeftMask = 0xFFF0;    // the bits that mark a tries-left answer
constexpr int kSwWrongData = 0x6A80;        // key file of an unsupported modulus size
constexpr int kSwWrongLengthSw1 = 0x6C;     // SW1 of a certificate write to retry

// Results of the card layer that are not status words.
constexpr int kCardRefused = -1;            // argument refused, or no status word
constexpr int kCardShortAnswer = -12;       // 0x9000 with fewer data bytes than asked for

// Buffers of one command or response, wrapped or not.
constexpr int kApduBufferSize = 288;
}  // namespace vel
