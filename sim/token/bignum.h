// Unsigned big-number arithmetic for the token's RSA: 32-bit limbs, Montgomery
// multiplication, modular exponentiation, inversion and probable-prime search.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace sim {
// Little-endian limbs without leading zero limbs; zero is an empty vector.
struct BigNum {
  std::vector<std::uint32_t> limbs;
};

using TokenRandom = std::mt19937_64;

BigNum BigFromBytesLe(const std::uint8_t* bytes, std::size_t length);
BigNum BigFromWord(std::uint32_t value);
// Writes length bytes, least significant first; false when the value needs more.
bool BigToBytesLe(const BigNum& value, std::uint8_t* out, std::size_t length);

bool BigIsOdd(const BigNum& value);
std::size_t BigBitLength(const BigNum& value);
int BigCompare(const BigNum& a, const BigNum& b);

BigNum BigAdd(const BigNum& a, const BigNum& b);
// a - b for a >= b.
BigNum BigSub(const BigNum& a, const BigNum& b);
BigNum BigMul(const BigNum& a, const BigNum& b);
// a mod m for m != 0 (shift and subtract; used off the hot path).
BigNum BigMod(const BigNum& a, const BigNum& m);
std::uint32_t BigModWord(const BigNum& a, std::uint32_t m);
BigNum BigDivWord(const BigNum& a, std::uint32_t divisor);

// base^exponent mod m for an odd m > 1 of at most 2048 bits (longer ones
// throw std::length_error), by Montgomery multiplication.
BigNum BigModExp(const BigNum& base, const BigNum& exponent, const BigNum& m);
// a^-1 mod p for a prime p that does not divide a (Fermat).
BigNum BigInverseModPrime(const BigNum& a, const BigNum& p);
// e^-1 mod m for a small prime e that does not divide m, m > 1 of any parity.
BigNum BigInverseOfWord(std::uint32_t e, const BigNum& m);

// A probable prime (small primes sieved, then Miller-Rabin with random bases)
// of exactly `bits` bits, a multiple of 32, with its two top bits set, so that
// the product of two such primes has 2 * bits bits; p mod e != 1.
BigNum BigRandomPrime(std::size_t bits, std::uint32_t e, TokenRandom& random);
}  // namespace sim
