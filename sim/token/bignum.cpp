// Unsigned big-number arithmetic for the token's RSA key generation and
// private-key operation.
#include "sim/token/bignum.h"

#include <algorithm>
#include <stdexcept>

namespace sim {
namespace {
// Computes on unsigned numbers held as 32-bit limbs, lowest first, with no zero limbs at the top;
// zero is the empty vector. Results are trimmed to that form because comparison and bit length
// trust the limb count. Prime search sieves candidates by small primes, then runs Miller-Rabin on
// the survivors, which raises witnesses to a power through the same Montgomery code that serves
// BigModExp. That code needs an odd modulus, and its setup must precede any multiplication. The
// table of small primes is the one piece of state shared between calls.
constexpr int kMillerRabinRounds = 12;
constexpr std::uint32_t kSieveLimit = 1 << 14;
// Candidates tried from one random start before a new start is drawn.
constexpr std::uint32_t kSearchSpan = 1 << 16;
// Moduli of up to 2048 bits: the primes and the 1024-bit modulus fit.
constexpr std::size_t kMaxLimbs = 64;

void Trim(BigNum& value) {
  while (!value.limbs.empty() && value.limbs.back() == 0) value.limbs.pop_back();
}

// Odd primes below 16384, sieved on the first call and kept. 2 is left out because the search
// tries odd candidates.
const std::vector<std::uint32_t>& SmallPrimes() {
  static const std::vector<std::uint32_t> primes = [] {
    std::vector<bool> composite(kSieveLimit, false);
    std::vector<std::uint32_t> found;
    for (std::uint32_t i = 3; i < kSieveLimit; i += 2) {
      if (composite[i]) continue;
      found.push_back(i);
      // Smaller multiples of i were already struck by smaller primes, and the step of 2 * i skips
      // even ones. The square of 16383 still fits 32 bits.
      for (std::uint32_t j = i * i; j < kSieveLimit; j += 2 * i) composite[j] = true;
    }
    return found;
  }();
  return primes;
}

BigNum RandomBits(std::size_t bits, TokenRandom& random) {
  BigNum value;
  value.limbs.resize((bits + 31) / 32);
  for (auto& limb : value.limbs) limb = static_cast<std::uint32_t>(random());
  // Clears the bits above the requested count. Without the check a multiple of 32 would give a
  // mask of 0 and wipe the top limb. The result may still be shorter than bits, since its top bits
  // are random.
  if (bits % 32 != 0) value.limbs.back() &= (1u << (bits % 32)) - 1;
  Trim(value);
  return value;
}

// Montgomery arithmetic modulo an odd m of n limbs, R = 2^(32 n).
struct Montgomery {
  std::vector<std::uint32_t> m;
  std::size_t n = 0;
  std::uint32_t mInverse = 0;  // -m^-1 mod 2^32
  std::vector<std::uint32_t> rSquared;
  std::vector<std::uint32_t> one;  // R mod m
};

std::vector<std::uint32_t> Widen(const BigNum& value, std::size_t n) {
  std::vector<std::uint32_t> limbs(value.limbs);
  limbs.resize(n, 0);
  return limbs;
}

// out = a * b * R^-1 mod m (CIOS); a, b < m; out may be a or b.
void MontMul(const Montgomery& mont, const std::uint32_t* a, const std::uint32_t* b,
             std::uint32_t* out) {
  const std::size_t n = mont.n;
  const std::uint32_t* m = mont.m.data();
  std::uint32_t t[kMaxLimbs + 2] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t bi = b[i];
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < n; ++j) {
      // Cannot overflow: (2^32 - 1)^2 plus two values of at most 2^32 - 1 is exactly 2^64 - 1.
      const std::uint64_t sum = t[j] + a[j] * bi + carry;
      t[j] = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
    std::uint64_t sum = t[n] + carry;
    t[n] = static_cast<std::uint32_t>(sum);
    t[n + 1] = static_cast<std::uint32_t>(sum >> 32);

    // This factor makes t + factor * m divisible by 2^32, so the lowest limb becomes 0. The loop
    // below drops it by storing each limb one place lower, which is the division by 2^32 for this
    // round.
    const std::uint64_t factor = static_cast<std::uint32_t>(t[0] * mont.mInverse);
    sum = t[0] + factor * m[0];
    carry = sum >> 32;
    for (std::size_t j = 1; j < n; ++j) {
      sum = t[j] + factor * m[j] + carry;
      t[j - 1] = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
    sum = t[n] + carry;
    t[n - 1] = static_cast<std::uint32_t>(sum);
    t[n] = t[n + 1] + static_cast<std::uint32_t>(sum >> 32);
  }
  // With a, b < m the total is below 2m, so one subtraction is enough. A set t[n] means it exceeds
  // n limbs; otherwise the limbs are compared from the top, and equality also subtracts, giving 0.
  bool subtract = t[n] != 0;
  if (!subtract) {
    subtract = true;
    for (std::size_t j = n; j-- > 0;) {
      if (t[j] != m[j]) {
        subtract = t[j] > m[j];
        break;
      }
    }
  }
  if (subtract) {
    std::uint64_t borrow = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t diff = static_cast<std::uint64_t>(t[j]) - m[j] - borrow;
      t[j] = static_cast<std::uint32_t>(diff);
      borrow = (diff >> 32) & 1;
    }
  }
  // The result is copied out last, which is what lets out overlap an input.
  std::copy(t, t + n, out);
}

Montgomery MontSetup(const BigNum& m) {
  if (m.limbs.size() > kMaxLimbs) throw std::length_error("modulus above 2048 bits");
  Montgomery mont;
  mont.m = m.limbs;
  mont.n = m.limbs.size();
  std::uint32_t inverse = 1;  // Newton: each step doubles the correct low bits
  // Starts with 1 correct bit, as m is odd; five doublings give 32. For a lowest limb of 3 the
  // values run 1, -1, -5, and 3 * -5 = -15 is already 1 modulo 16.
  for (int i = 0; i < 5; ++i) inverse *= 2 - m.limbs[0] * inverse;
  mont.mInverse = 0u - inverse;
  BigNum r;
  r.limbs.assign(mont.n, 0);
  r.limbs.push_back(1);
  mont.one = Widen(BigMod(r, m), mont.n);
  BigNum r2;
  r2.limbs.assign(2 * mont.n, 0);
  r2.limbs.push_back(1);
  mont.rSquared = Widen(BigMod(r2, m), mont.n);
  return mont;
}

BigNum MontExp(const Montgomery& mont, const BigNum& base, const BigNum& exponent) {
  BigNum m;
  m.limbs = mont.m;
  std::vector<std::uint32_t> b = Widen(BigMod(base, m), mont.n);
  // Multiplying by R^2 leaves base * R, the form in which further products keep a single factor R.
  MontMul(mont, b.data(), mont.rSquared.data(), b.data());
  std::vector<std::uint32_t> acc = mont.one;
  // Square and multiply from the top bit: exponent 5 (101) takes acc through b, b^2, then b^4 * b.
  // A zero exponent skips the loop and yields 1 mod m.
  for (std::size_t bit = BigBitLength(exponent); bit-- > 0;) {
    MontMul(mont, acc.data(), acc.data(), acc.data());
    if ((exponent.limbs[bit / 32] >> (bit % 32)) & 1) MontMul(mont, acc.data(), b.data(), acc.data());
  }
  std::vector<std::uint32_t> unit(mont.n, 0);
  unit[0] = 1;
  BigNum result;
  result.limbs.resize(mont.n);
  // Multiplying by plain 1 removes the factor R.
  MontMul(mont, acc.data(), unit.data(), result.limbs.data());
  Trim(result);
  return result;
}

// Needs an odd n above 1: n - 1 must have a set bit to stop the count of trailing zeros, and
// Montgomery setup needs an odd modulus.
bool MillerRabin(const BigNum& n, TokenRandom& random) {
  const BigNum one = BigFromWord(1);
  const BigNum minusOne = BigSub(n, one);
  std::size_t shift = 0;
  while (((minusOne.limbs[shift / 32] >> (shift % 32)) & 1) == 0) ++shift;
  BigNum odd;  // n - 1 = odd * 2^shift
  {
    odd = minusOne;
    for (std::size_t i = 0; i < shift; ++i) {
      for (std::size_t j = 0; j < odd.limbs.size(); ++j) {
        const std::uint32_t high = j + 1 < odd.limbs.size() ? odd.limbs[j + 1] : 0;
        odd.limbs[j] = (odd.limbs[j] >> 1) | (high << 31);
      }
      Trim(odd);
    }
  }
  const Montgomery mont = MontSetup(n);
  for (int round = 0; round < kMillerRabinRounds; ++round) {
    // One bit fewer than n keeps the witness below n. 0 and 1 are replaced by 2, since 0 would
    // condemn a prime and 1 would prove nothing.
    BigNum witness = RandomBits(BigBitLength(n) - 1, random);
    if (BigCompare(witness, BigFromWord(2)) < 0) witness = BigFromWord(2);
    BigNum x = MontExp(mont, witness, odd);
    if (BigCompare(x, one) == 0 || BigCompare(x, minusOne) == 0) continue;
    bool composite = true;
    // Squares up to shift - 1 times looking for n - 1. For n = 13, odd is 3 and shift 2: witness 2
    // gives 8, then 64 mod 13 = 12, so the round passes.
    for (std::size_t i = 1; i < shift && composite; ++i) {
      x = BigMod(BigMul(x, x), n);
      if (BigCompare(x, minusOne) == 0) composite = false;
    }
    if (composite) return false;
  }
  return true;
}
}  // namespace

BigNum BigFromBytesLe(const std::uint8_t* bytes, std::size_t length) {
  BigNum value;
  value.limbs.assign((length + 3) / 4, 0);
  for (std::size_t i = 0; i < length; ++i) {
    value.limbs[i / 4] |= static_cast<std::uint32_t>(bytes[i]) << (8 * (i % 4));
  }
  Trim(value);
  return value;
}

BigNum BigFromWord(std::uint32_t value) {
  BigNum result;
  if (value != 0) result.limbs.push_back(value);
  return result;
}

// Returns false before writing anything when the value needs more than length bytes; a shorter
// value is padded with zeros at the high end.
bool BigToBytesLe(const BigNum& value, std::uint8_t* out, std::size_t length) {
  if ((BigBitLength(value) + 7) / 8 > length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    const std::size_t limb = i / 4;
    out[i] = limb < value.limbs.size()
                 ? static_cast<std::uint8_t>(value.limbs[limb] >> (8 * (i % 4)))
                 : 0;
  }
  return true;
}

bool BigIsOdd(const BigNum& value) { return !value.limbs.empty() && (value.limbs[0] & 1); }

std::size_t BigBitLength(const BigNum& value) {
  if (value.limbs.empty()) return 0;
  std::size_t bits = 32 * (value.limbs.size() - 1);
  for (std::uint32_t top = value.limbs.back(); top != 0; top >>= 1) ++bits;
  return bits;
}

int BigCompare(const BigNum& a, const BigNum& b) {
  if (a.limbs.size() != b.limbs.size()) return a.limbs.size() < b.limbs.size() ? -1 : 1;
  for (std::size_t i = a.limbs.size(); i-- > 0;) {
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] < b.limbs[i] ? -1 : 1;
  }
  return 0;
}

BigNum BigAdd(const BigNum& a, const BigNum& b) {
  BigNum sum;
  const std::size_t n = std::max(a.limbs.size(), b.limbs.size());
  sum.limbs.resize(n + 1);
  std::uint64_t carry = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < a.limbs.size() ? a.limbs[i] : 0;
    const std::uint64_t y = i < b.limbs.size() ? b.limbs[i] : 0;
    const std::uint64_t s = x + y + carry;
    sum.limbs[i] = static_cast<std::uint32_t>(s);
    carry = s >> 32;
  }
  sum.limbs[n] = static_cast<std::uint32_t>(carry);
  Trim(sum);
  return sum;
}

// Needs a >= b: limbs of b beyond a's size are not read and a borrow out of the top limb is lost.
BigNum BigSub(const BigNum& a, const BigNum& b) {
  BigNum diff;
  diff.limbs.resize(a.limbs.size());
  std::int64_t borrow = 0;
  for (std::size_t i = 0; i < a.limbs.size(); ++i) {
    const std::int64_t y = i < b.limbs.size() ? b.limbs[i] : 0;
    const std::int64_t d = static_cast<std::int64_t>(a.limbs[i]) - y - borrow;
    diff.limbs[i] = static_cast<std::uint32_t>(d);
    borrow = d < 0 ? 1 : 0;
  }
  Trim(diff);
  return diff;
}

BigNum BigMul(const BigNum& a, const BigNum& b) {
  BigNum product;
  if (a.limbs.empty() || b.limbs.empty()) return product;
  product.limbs.assign(a.limbs.size() + b.limbs.size(), 0);
  for (std::size_t i = 0; i < a.limbs.size(); ++i) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < b.limbs.size(); ++j) {
      const std::uint64_t t =
          product.limbs[i + j] + static_cast<std::uint64_t>(a.limbs[i]) * b.limbs[j] + carry;
      product.limbs[i + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    // Row i is the first to reach this limb, so assigning the carry loses nothing.
    product.limbs[i + b.limbs.size()] = static_cast<std::uint32_t>(carry);
  }
  Trim(product);
  return product;
}

// Binary long division, for a nonzero m. For 13 mod 5 the bits 1101 take the remainder through 1,
// 3, 6 - 5 = 1, and 3.
BigNum BigMod(const BigNum& a, const BigNum& m) {
  if (BigCompare(a, m) < 0) return a;
  // The remainder stays below 2m, so one limb more than m is room enough.
  const std::size_t n = m.limbs.size() + 1;
  std::vector<std::uint32_t> rest(n, 0);
  const std::vector<std::uint32_t> divisor = Widen(m, n);
  for (std::size_t bit = BigBitLength(a); bit-- > 0;) {
    // Runs from the top limb down so that each limb takes the high bit of its lower neighbour
    // before that one is shifted.
    for (std::size_t j = n; j-- > 0;) {
      rest[j] = (rest[j] << 1) | (j > 0 ? rest[j - 1] >> 31 : 0);
    }
    rest[0] |= (a.limbs[bit / 32] >> (bit % 32)) & 1;
    bool atLeast = true;
    for (std::size_t j = n; j-- > 0;) {
      if (rest[j] != divisor[j]) {
        atLeast = rest[j] > divisor[j];
        break;
      }
    }
    if (!atLeast) continue;
    std::int64_t borrow = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::int64_t d = static_cast<std::int64_t>(rest[j]) - divisor[j] - borrow;
      rest[j] = static_cast<std::uint32_t>(d);
      borrow = d < 0 ? 1 : 0;
    }
  }
  BigNum result;
  result.limbs = rest;
  Trim(result);
  return result;
}

std::uint32_t BigModWord(const BigNum& a, std::uint32_t m) {
  std::uint64_t rest = 0;
  // The remainder is below m and thus fits 32 bits, leaving room to append the next limb.
  for (std::size_t i = a.limbs.size(); i-- > 0;) rest = ((rest << 32) | a.limbs[i]) % m;
  return static_cast<std::uint32_t>(rest);
}

// Rounds down and discards the remainder. Each partial quotient fits one limb because the carried
// remainder is below the divisor.
BigNum BigDivWord(const BigNum& a, std::uint32_t divisor) {
  BigNum quotient;
  quotient.limbs.resize(a.limbs.size());
  std::uint64_t rest = 0;
  for (std::size_t i = a.limbs.size(); i-- > 0;) {
    const std::uint64_t current = (rest << 32) | a.limbs[i];
    quotient.limbs[i] = static_cast<std::uint32_t>(current / divisor);
    rest = current % divisor;
  }
  Trim(quotient);
  return quotient;
}

BigNum BigModExp(const BigNum& base, const BigNum& exponent, const BigNum& m) {
  return MontExp(MontSetup(m), base, exponent);
}

// Uses Fermat's little theorem, a^(p-2) mod p, so p must be an odd prime that does not divide a.
// For a = 3, p = 7: 3^5 = 243, which is 5 mod 7, and 3 * 5 = 15 is 1 mod 7.
BigNum BigInverseModPrime(const BigNum& a, const BigNum& p) {
  return BigModExp(a, BigSub(p, BigFromWord(2)), p);
}

// Needs e and m without a common factor. For e = 3, m = 10: m^-1 mod 3 is 1, k is 2, and (2 * 10 +
// 1) / 3 = 7, where 3 * 7 = 21 is 1 mod 10.
BigNum BigInverseOfWord(std::uint32_t e, const BigNum& m) {
  // Find k < e with k * m = -1 (mod e); then (k * m + 1) / e is the inverse.
  std::int64_t r0 = e, r1 = BigModWord(m, e), t0 = 0, t1 = 1;
  while (r1 != 0) {
    const std::int64_t q = r0 / r1;
    std::int64_t next = r0 - q * r1;
    r0 = r1;
    r1 = next;
    next = t0 - q * t1;
    t0 = t1;
    t1 = next;
  }
  // t0 can end up negative, and % keeps the sign, hence the added e.
  const std::int64_t mInverse = ((t0 % e) + e) % e;  // m^-1 mod e
  const std::uint32_t k = static_cast<std::uint32_t>((e - mInverse) % e);
  return BigDivWord(BigAdd(BigMul(BigFromWord(k), m), BigFromWord(1)), e);
}

// bits must be a nonzero multiple of 32, as the start is sized in whole limbs and a candidate of
// another length is rejected.
BigNum BigRandomPrime(std::size_t bits, std::uint32_t e, TokenRandom& random) {
  const auto& primes = SmallPrimes();
  std::vector<std::uint32_t> residues(primes.size());
  for (;;) {
    BigNum start = RandomBits(bits, random);
    // RandomBits trims zero limbs; restoring them makes back() the true top limb. Its two top bits
    // are then set, so a product of two such primes is at least 9/16 of 2^(2 * bits) and has full
    // length.
    start.limbs.resize(bits / 32, 0);
    start.limbs.back() |= 0xC0000000u;
    start.limbs[0] |= 1;
    for (std::size_t i = 0; i < primes.size(); ++i) residues[i] = BigModWord(start, primes[i]);
    const std::uint32_t startModE = BigModWord(start, e);
    for (std::uint32_t delta = 0; delta < kSearchSpan; delta += 2) {
      bool sieved = false;
      for (std::size_t i = 0; i < primes.size() && !sieved; ++i) {
        // The long division is done once per start; each step then adds delta to a stored residue.
        sieved = (residues[i] + delta) % primes[i] == 0;
      }
      // Skips candidates p where e divides p - 1; a prime e is then invertible modulo p - 1. The
      // sum is 64-bit because startModE can be close to 2^32.
      if (sieved || (startModE + static_cast<std::uint64_t>(delta)) % e == 1) continue;
      BigNum candidate = BigAdd(start, BigFromWord(delta));
      // Adding delta carried past the top bit, so a new start is drawn.
      if (BigBitLength(candidate) != bits) break;
      if (MillerRabin(candidate, random)) return candidate;
    }
  }
}
}  // namespace sim
