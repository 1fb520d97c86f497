// OpenSSL as the independent judge of the token's RSA work: key parts for
// import, PKCS #1 v1.5 SHA-1 blocks, and signature verification.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vel::test {
using Bytes = std::vector<std::uint8_t>;

// A fresh RSA key, every part least significant byte first: modulus and
// private exponent of bits / 8 bytes, the CRT parts of bits / 16 bytes.
struct OracleKey {
  int bits;
  Bytes modulus, exponent, privateExponent, prime1, prime2, exponent1, exponent2, coefficient;
};
OracleKey GenerateOracleKey(int bits);

// The 128-byte PKCS #1 v1.5 block of the SHA-1 digest of message, most
// significant byte first.
Bytes Sha1SignatureBlock(const std::string& message);

// True when signature (most significant byte first) is a valid SHA-1
// signature of message under the key of a 194-byte public-key file.
bool VerifyWithPublicKeyFile(const Bytes& publicKeyFile, const Bytes& signature,
                             const std::string& message);
}  // namespace vel::test
