// DES block cipher, the 0x80 block padding and the two-key triple-DES modes
// (ECB, CBC, retail MAC) used by secure messaging and exported as Cal3DES.
//
// The cipher is the table-driven SP-box form: the lookup tables are derived at
// compile time from the standard tables below, the initial and final
// permutations are swap networks checked against those tables, and each key's
// schedule is computed once per call. No branch depends on a key or data bit.
#include "card/des.h"

#include <array>
#include <cstring>

#include "support/wipe.h"

namespace vel {
namespace {

constexpr int kBlock = 8;
constexpr int kRounds = 16;

// Permutation tables: 1-based bit positions of the input, most significant first.
constexpr std::uint8_t kInitialPermutation[64] = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};

constexpr std::uint8_t kFinalPermutation[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
    38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
    36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
    34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};

constexpr std::uint8_t kRoundPermutation[32] = {
    16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
    2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

constexpr std::uint8_t kPermutedChoice1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
    10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
    14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

constexpr std::uint8_t kPermutedChoice2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
    23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
    44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr std::uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,
     0,  15, 7,  4, 14, 2,  13, 1,  10, 6,  12, 11, 9,  5,  3, 8,
     4,  1,  14, 8, 13, 6,  2,  11, 15, 12, 9,  7,  3,  10, 5, 0,
     15, 12, 8,  2, 4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10,
     3,  13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10, 6,  9, 11, 5,
     0,  14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,  9,  3, 2,  15,
     13, 8,  10, 1,  3,  15, 4,  2,  11, 6, 7,  12, 0,  5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,
     13, 7,  0,  9,  3, 4,  6,  10, 2,  8,  5,  14, 12, 11, 15, 1,
     13, 6,  4,  9,  8, 15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7,
     1,  10, 13, 0,  6, 9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8, 5,  11, 12, 4,  15,
     13, 8,  11, 5, 6,  15, 0,  3,  4,  7, 2, 12, 1,  10, 14, 9,
     10, 6,  9,  0, 12, 11, 7,  13, 15, 1, 3, 14, 5,  2,  8,  4,
     3,  15, 0,  6, 10, 1,  13, 8,  9,  4, 5, 11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,
     14, 11, 2,  12, 4,  7,  13, 1,  5,  0,  15, 10, 3,  9, 8,  6,
     4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,  6,  3, 0,  14,
     11, 8,  12, 7,  1,  14, 2,  13, 6,  15, 0,  9,  10, 4, 5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11,
     10, 15, 4,  2,  7, 12, 9,  5,  6,  1,  13, 14, 0,  11, 3,  8,
     9,  14, 15, 5,  2, 8,  12, 3,  7,  0,  4,  10, 1,  13, 11, 6,
     4,  3,  2,  12, 9, 5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,
     13, 0,  11, 7,  4,  9, 1,  10, 14, 3,  5, 12, 2,  15, 8, 6,
     1,  4,  11, 13, 12, 3, 7,  14, 10, 15, 6, 8,  0,  5,  9, 2,
     6,  11, 13, 8,  1,  4, 10, 7,  9,  5,  0, 15, 14, 2,  3, 12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,
     1,  15, 13, 8, 10, 3,  7,  4,  12, 5,  6,  11, 0,  14, 9,  2,
     7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13, 15, 3,  5,  8,
     2,  1,  14, 7, 4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit-by-bit permutation: only used at compile time, to derive the tables.
template <std::size_t N>
constexpr std::uint64_t Permute(std::uint64_t in, int inBits, const std::uint8_t (&table)[N]) {
  std::uint64_t out = 0;
  for (std::uint8_t position : table) out = (out << 1) | ((in >> (inBits - position)) & 1u);
  return out;
}

constexpr std::uint32_t RotateLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The round function works on R rotated left by one bit. In that form the
// six-bit inputs of S-boxes 8, 6, 4, 2 (1-based) sit at bits 0, 8, 16, 24 of
// R' and those of S-boxes 7, 5, 3, 1 at the same bits of R' rotated right by
// four; a subkey is kept as two words with its six-bit groups at those places.
struct Subkey {
  std::uint32_t odd;   // groups of S-boxes 2, 4, 6, 8
  std::uint32_t even;  // groups of S-boxes 1, 3, 5, 7
};

struct KeySchedule {
  Subkey round[kRounds];
  ~KeySchedule() { SecureWipe(round, sizeof round); }
};

// The 48-bit output of PC-2 in the two-word form above.
constexpr std::uint64_t PackSubkey(std::uint64_t subkey48) {
  auto group = [&](int box) {
    return static_cast<std::uint32_t>(subkey48 >> (42 - 6 * box)) & 0x3Fu;
  };
  const std::uint32_t odd = group(7) | group(5) << 8 | group(3) << 16 | group(1) << 24;
  const std::uint32_t even = group(6) | group(4) << 8 | group(2) << 16 | group(0) << 24;
  return static_cast<std::uint64_t>(odd) << 32 | even;
}

// S-box and P combined: kSp[box][six input bits] is the round function's
// share of that box, rotated left by one like R'.
constexpr auto kSp = [] {
  std::array<std::array<std::uint32_t, 64>, 8> sp{};
  for (int box = 0; box < 8; ++box) {
    for (unsigned six = 0; six < 64; ++six) {
      const unsigned row = ((six >> 4) & 2u) | (six & 1u);
      const unsigned column = (six >> 1) & 0xFu;
      const std::uint32_t s = static_cast<std::uint32_t>(kSBoxes[box][row * 16 + column])
                              << (28 - 4 * box);
      sp[box][six] = RotateLeft(static_cast<std::uint32_t>(Permute(s, 32, kRoundPermutation)), 1);
    }
  }
  return sp;
}();

// PC-1 by key byte: kPc1[i][byte] is that byte's share of C (bits 55..28) and D.
constexpr auto kPc1 = [] {
  std::array<std::array<std::uint64_t, 256>, 8> table{};
  for (int i = 0; i < 8; ++i) {
    for (unsigned v = 0; v < 256; ++v) {
      table[i][v] = Permute(static_cast<std::uint64_t>(v) << (56 - 8 * i), 64, kPermutedChoice1);
    }
  }
  return table;
}();

// PC-2 by seven-bit group of C and D, straight into the packed subkey form.
constexpr auto kPc2 = [] {
  std::array<std::array<std::uint64_t, 128>, 8> table{};
  for (int i = 0; i < 8; ++i) {
    for (unsigned v = 0; v < 128; ++v) {
      table[i][v] =
          PackSubkey(Permute(static_cast<std::uint64_t>(v) << (49 - 7 * i), 56, kPermutedChoice2));
    }
  }
  return table;
}();

constexpr std::uint32_t Rotate28(std::uint32_t half, int count) {
  return ((half << count) | (half >> (28 - count))) & 0x0FFFFFFFu;
}

void ComputeKeySchedule(const std::uint8_t* key, KeySchedule& schedule) {
  std::uint64_t cd = 0;
  for (int i = 0; i < 8; ++i) cd |= kPc1[i][key[i]];
  std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0FFFFFFFu;
  std::uint32_t d = static_cast<std::uint32_t>(cd) & 0x0FFFFFFFu;
  for (int round = 0; round < kRounds; ++round) {
    c = Rotate28(c, kShifts[round]);
    d = Rotate28(d, kShifts[round]);
    const std::uint64_t halves = static_cast<std::uint64_t>(c) << 28 | d;
    std::uint64_t packed = 0;
    for (int i = 0; i < 8; ++i) packed |= kPc2[i][(halves >> (49 - 7 * i)) & 0x7Fu];
    schedule.round[round] = {static_cast<std::uint32_t>(packed >> 32),
                             static_cast<std::uint32_t>(packed)};
  }
}

// Exchanges the bits of a selected by mask with the bits of b shift places lower.
constexpr void SwapBits(std::uint32_t& a, std::uint32_t& b, int shift, std::uint32_t mask) {
  const std::uint32_t t = ((a >> shift) ^ b) & mask;
  b ^= t;
  a ^= t << shift;
}

// IP of the block held as two big-endian words; leaves L and R rotated left by one.
constexpr void InitialPermutation(std::uint32_t& left, std::uint32_t& right) {
  SwapBits(left, right, 4, 0x0F0F0F0Fu);
  SwapBits(left, right, 16, 0x0000FFFFu);
  SwapBits(right, left, 2, 0x33333333u);
  SwapBits(right, left, 8, 0x00FF00FFu);
  right = RotateLeft(right, 1);
  const std::uint32_t t = (left ^ right) & 0xAAAAAAAAu;
  left ^= t;
  right ^= t;
  left = RotateLeft(left, 1);
}

// The inverse of InitialPermutation: FP of the two rotated halves.
constexpr void FinalPermutation(std::uint32_t& left, std::uint32_t& right) {
  left = RotateLeft(left, 31);
  const std::uint32_t t = (left ^ right) & 0xAAAAAAAAu;
  left ^= t;
  right ^= t;
  right = RotateLeft(right, 31);
  SwapBits(right, left, 8, 0x00FF00FFu);
  SwapBits(right, left, 2, 0x33333333u);
  SwapBits(left, right, 16, 0x0000FFFFu);
  SwapBits(left, right, 4, 0x0F0F0F0Fu);
}

// Both networks agree with the standard tables: checking every unit vector
// checks every block, as the permutations are linear.
constexpr bool NetworksMatchTables() {
  for (int bit = 0; bit < 64; ++bit) {
    const std::uint64_t x = std::uint64_t{1} << bit;
    std::uint32_t left = static_cast<std::uint32_t>(x >> 32);
    std::uint32_t right = static_cast<std::uint32_t>(x);
    InitialPermutation(left, right);
    const std::uint64_t ip =
        static_cast<std::uint64_t>(RotateLeft(left, 31)) << 32 | RotateLeft(right, 31);
    if (ip != Permute(x, 64, kInitialPermutation)) return false;
    left = RotateLeft(static_cast<std::uint32_t>(x >> 32), 1);
    right = RotateLeft(static_cast<std::uint32_t>(x), 1);
    FinalPermutation(left, right);
    if ((static_cast<std::uint64_t>(left) << 32 | right) != Permute(x, 64, kFinalPermutation)) {
      return false;
    }
  }
  return true;
}
static_assert(NetworksMatchTables());

std::uint32_t RoundFunction(std::uint32_t rotatedRight, const Subkey& k) {
  const std::uint32_t a = rotatedRight ^ k.odd;
  const std::uint32_t b = RotateLeft(rotatedRight, 28) ^ k.even;
  return kSp[7][a & 0x3F] ^ kSp[5][(a >> 8) & 0x3F] ^ kSp[3][(a >> 16) & 0x3F] ^
         kSp[1][(a >> 24) & 0x3F] ^ kSp[6][b & 0x3F] ^ kSp[4][(b >> 8) & 0x3F] ^
         kSp[2][(b >> 16) & 0x3F] ^ kSp[0][(b >> 24) & 0x3F];
}

// A block between the initial and the final permutation: the halves L and R,
// each rotated left by one bit. Chained work (CBC, MAC, the three passes of
// triple DES) stays in this form, as FP followed by IP changes nothing.
struct Halves {
  std::uint32_t left;
  std::uint32_t right;
};

Halves EnterBlock(const std::uint8_t* bytes) {
  auto word = [](const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
  };
  Halves h{word(bytes), word(bytes + 4)};
  InitialPermutation(h.left, h.right);
  return h;
}

void LeaveBlock(Halves h, std::uint8_t* bytes) {
  FinalPermutation(h.left, h.right);
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<std::uint8_t>(h.left >> (24 - 8 * i));
    bytes[4 + i] = static_cast<std::uint8_t>(h.right >> (24 - 8 * i));
  }
}

// The 16 rounds; decrypt takes the subkeys backwards. The halves end
// exchanged, as the final permutation (and a following pass) takes them.
void DesRounds(const KeySchedule& schedule, bool decrypt, Halves& h) {
  const int first = decrypt ? kRounds - 1 : 0;
  const int step = decrypt ? -1 : 1;
  std::uint32_t left = h.left;
  std::uint32_t right = h.right;
  for (int i = 0, round = first; i < kRounds; i += 2, round += 2 * step) {
    left ^= RoundFunction(right, schedule.round[round]);
    right ^= RoundFunction(left, schedule.round[round + step]);
  }
  h = {right, left};
}

// E(K1) D(K2) E(K1), or its inverse.
struct TripleKey {
  KeySchedule k1;
  KeySchedule k2;
};

void TripleRounds(const TripleKey& key, bool decrypt, Halves& h) {
  DesRounds(key.k1, decrypt, h);
  DesRounds(key.k2, !decrypt, h);
  DesRounds(key.k1, decrypt, h);
}

void XorInto(Halves& h, const Halves& other) {
  h.left ^= other.left;
  h.right ^= other.right;
}

void XorBytes(std::uint8_t* target, const std::uint8_t* other) {
  for (int i = 0; i < kBlock; ++i) target[i] ^= other[i];
}

void Wipe(Halves& h) { SecureWipe(&h, sizeof h); }

}  // namespace

void DesBlock(int decrypt, const std::uint8_t* in, const std::uint8_t* key, std::uint8_t* out) {
  KeySchedule schedule;
  ComputeKeySchedule(key, schedule);
  Halves h = EnterBlock(in);
  DesRounds(schedule, decrypt != 0, h);
  LeaveBlock(h, out);
  Wipe(h);
}

int PadToBlock(std::uint8_t* buffer, int n) {
  buffer[n++] = 0x80;
  while (n % kBlock != 0) buffer[n++] = 0x00;
  return n;
}

}  // namespace vel

using vel::kBlock;

int VEL_WINAPI Cal3DES(std::uint8_t* input, std::uint8_t* output, int mode, int length,
                       const std::uint8_t* key1, const std::uint8_t* key2, const std::uint8_t* iv) {
  using namespace vel;
  // A negative count names no buffer; refusing it keeps the padding inside the input.
  if (length < 0) return kDesBadLength;
  if (length % kBlock != 0) {
    if (mode == kDesEcbDecrypt || mode == kDesCbcDecrypt) return kDesBadLength;
    length = PadToBlock(input, length);
  }
  if (mode < kDesEcbEncrypt || mode > kDesMac4) return kDesBadMode;

  TripleKey key;
  ComputeKeySchedule(key1, key.k1);
  ComputeKeySchedule(key2, key.k2);
  Halves h{};
  switch (mode) {
    case kDesEcbEncrypt:
    case kDesEcbDecrypt:
      for (int offset = 0; offset < length; offset += kBlock) {
        h = EnterBlock(input + offset);
        TripleRounds(key, mode == kDesEcbDecrypt, h);
        LeaveBlock(h, output + offset);
      }
      break;
    case kDesCbcEncrypt:
      h = EnterBlock(iv);
      for (int offset = 0; offset < length; offset += kBlock) {
        XorInto(h, EnterBlock(input + offset));
        TripleRounds(key, false, h);
        LeaveBlock(h, output + offset);
      }
      break;
    case kDesCbcDecrypt:
      // Last block first, so that each previous ciphertext block is still
      // intact when output is the input buffer.
      for (int offset = length - kBlock; offset >= 0; offset -= kBlock) {
        h = EnterBlock(input + offset);
        TripleRounds(key, true, h);
        LeaveBlock(h, output + offset);
        XorBytes(output + offset, offset == 0 ? iv : input + offset - kBlock);
      }
      break;
    default: {  // the two MAC modes
      h = EnterBlock(iv);
      for (int offset = 0; offset < length; offset += kBlock) {
        XorInto(h, EnterBlock(input + offset));
        DesRounds(key.k1, false, h);
      }
      DesRounds(key.k2, true, h);
      DesRounds(key.k1, false, h);
      std::uint8_t mac[kBlock];
      LeaveBlock(h, mac);
      std::memcpy(output, mac, mode == kDesMac8 ? kBlock : kBlock / 2);
      SecureWipe(mac, sizeof mac);
      break;
    }
  }
  Wipe(h);
  return 0;
}
