// The token's 1024-bit RSA keys: generation, key-file formats and the
// private-key operation.
#include "sim/token/rsa_key.h"

namespace sim {
namespace {
// Makes RSA keys, turns them into their two file forms and back, and runs the private-key
// operation through the two primes instead of the full modulus. Numbers are stored least
// significant byte first in fixed-width fields; FieldAt reads the field at index times 64, so
// index 2 starts at byte 128. ParsePrivateKeyObject rebuilds the modulus, which the object does
// not hold, and RsaPrivate needs it for its range check.
BigNum FieldAt(const std::uint8_t* object, int index) {
  return BigFromBytesLe(object + index * kPrimeBytes, kPrimeBytes);
}
}  // namespace

RsaKey GenerateRsaKey(TokenRandom& random) {
  RsaKey key;
  // Equal primes would leave q without an inverse mod p for qinv.
  do {
    key.p = BigRandomPrime(8 * kPrimeBytes, kPublicExponent, random);
    key.q = BigRandomPrime(8 * kPrimeBytes, kPublicExponent, random);
  } while (BigCompare(key.p, key.q) == 0);
  const BigNum one = BigFromWord(1);
  key.n = BigMul(key.p, key.q);
  key.dp = BigInverseOfWord(kPublicExponent, BigSub(key.p, one));
  key.dq = BigInverseOfWord(kPublicExponent, BigSub(key.q, one));
  key.qinv = BigInverseModPrime(BigMod(key.q, key.p), key.p);
  return key;
}

std::array<std::uint8_t, kPublicKeyFileSize> PublicKeyFile(const RsaKey& key) {
  std::array<std::uint8_t, kPublicKeyFileSize> file{};
  file[0] = 0x00;  // 1024 bits, least significant byte first
  file[1] = 0x04;
  BigToBytesLe(key.n, file.data() + 2, kModulusBytes);
  // The exponent ends at byte 133, and the other 61 bytes stay zero.
  BigToBytesLe(BigFromWord(kPublicExponent), file.data() + 2 + kModulusBytes, 3);
  return file;
}

std::array<std::uint8_t, kPrivateKeyObjectSize> PrivateKeyObject(const RsaKey& key) {
  std::array<std::uint8_t, kPrivateKeyObjectSize> object{};
  const BigNum* fields[] = {&key.p, &key.q, &key.dp, &key.dq, &key.qinv};
  for (int i = 0; i < 5; ++i) BigToBytesLe(*fields[i], object.data() + i * kPrimeBytes, kPrimeBytes);
  return object;
}

std::optional<RsaKey> ParsePrivateKeyObject(const std::uint8_t* object) {
  RsaKey key{{}, FieldAt(object, 0), FieldAt(object, 1), FieldAt(object, 2), FieldAt(object, 3),
             FieldAt(object, 4)};
  // Montgomery arithmetic needs odd moduli; a blank or foreign object has none.
  const BigNum three = BigFromWord(3);
  if (!BigIsOdd(key.p) || !BigIsOdd(key.q) || BigCompare(key.p, three) < 0 ||
      BigCompare(key.q, three) < 0) {
    return std::nullopt;
  }
  key.n = BigMul(key.p, key.q);
  return key;
}

std::optional<std::array<std::uint8_t, kModulusBytes>> RsaPrivate(const RsaKey& key,
                                                                  const std::uint8_t* blockLe) {
  const BigNum c = BigFromBytesLe(blockLe, kModulusBytes);
  if (BigCompare(c, key.n) >= 0) return std::nullopt;
  const BigNum m1 = BigModExp(c, key.dp, key.p);
  const BigNum m2 = BigModExp(c, key.dq, key.q);
  // h = qinv (m1 - m2) mod p; m = m2 + h q
  const BigNum m2ModP = BigMod(m2, key.p);
  // Adds p first when m1 is smaller, so the difference does not go below zero. With p = 7, q = 5,
  // qinv = 3, m1 = 2 and m2 = 4: 2 + 7 - 4 = 5, h = 15 mod 7 = 1 and m = 4 + 1 * 5 = 9.
  const BigNum diff = BigCompare(m1, m2ModP) >= 0 ? BigSub(m1, m2ModP)
                                                   : BigSub(BigAdd(m1, key.p), m2ModP);
  const BigNum h = BigMod(BigMul(BigMod(key.qinv, key.p), diff), key.p);
  const BigNum m = BigAdd(m2, BigMul(h, key.q));
  std::array<std::uint8_t, kModulusBytes> out{};
  if (!BigToBytesLe(m, out.data(), out.size())) return std::nullopt;
  return out;
}
}  // namespace sim
