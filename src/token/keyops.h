// The PIN-protected operations on the token: key-pair generation, the RSA
// private-key operation, key import, and file creation and deletion inside
// the application directory. In every path only the last two bytes, the file
// identifier, are used.
#pragma once
#include <cstdint>

#include "support/api.h"
#include "token/certs.h"
#include "ui/transaction_info.h"

// The caller's RSA private key for import: the bit length, then the private
// exponent (bits / 8 bytes, unused here) and the five CRT parts (bits / 16
// bytes each), all least significant byte first.
struct RsaPrivateParts {
  std::uint32_t BitLength;
  const std::uint8_t* PrivateExponent;
  const std::uint8_t* Prime1;
  const std::uint8_t* Prime2;
  const std::uint8_t* Coefficient;
  const std::uint8_t* Exponent1;
  const std::uint8_t* Exponent2;
};

namespace vel {
constexpr int kRsaBlockSize = 128;
constexpr int kRsaOutputCapacity = 256;  // what callers of TokenRsaPrivate provide
constexpr int kTokenModulusBits = 1024;

// Kinds of file that TokenCreateBin makes.
constexpr int kFileKindBinary = 0;      // transparent file of the given size
constexpr int kFileKindPrivateKey = 1;  // 320-byte private-key file
constexpr int kFileKindPublicKey = 2;   // 194-byte public-key file

// The file identifier of a path (its last two bytes), or null for a path of
// fewer than two bytes.
const std::uint8_t* FileIdOfPath(const std::uint8_t* path, int length);

// Creates a file in directory 1501 under a PIN session: 0 or -1. size counts
// only for kFileKindBinary.
int TokenCreateBin(DeviceHandle handle, const std::uint8_t* fileId, int size, int kind);
// Deletes a file of directory 1501 under a PIN session: 0 or -1.
int TokenDeleteBin(DeviceHandle handle, const std::uint8_t* fileId);
}  // namespace vel

// Generates a 1024-bit key pair into the two files (created first when
// missing); the low 8 bits of keyNumber address the key. 0, -1, or the
// non-zero result of a key-file creation.
VEL_API int VEL_WINAPI TokenGenKeyPair(DeviceHandle handle, const std::uint8_t* publicPath,
                                       int publicPathLength, const std::uint8_t* privatePath,
                                       int privatePathLength, std::uint32_t keyNumber);
// The private-key operation of key keyNumber on a 128-byte block (least
// significant byte first; any other length is -1 before the PIN or a command
// is asked for). output holds kRsaOutputCapacity bytes and receives
// the token's result, its length in *outputLength. The transaction lines are
// shown in the PIN dialog when info is given and transactionFlag is 1.
// 0 or -1.
VEL_API int VEL_WINAPI TokenRsaPrivate(DeviceHandle handle, const std::uint8_t* privatePath,
                                       int privatePathLength, int keyNumber,
                                       const std::uint8_t* input, int inputLength,
                                       std::uint8_t* output, int* outputLength,
                                       const TransactionInfo* info, std::uint16_t transactionFlag);
// Writes the private key into the private-key file under a PIN session and
// the public key into the public-key file. Only 1024-bit keys fit the files.
// 0, -1, or the non-zero result of a key-file creation.
VEL_API int VEL_WINAPI Vel_TokenImportRsaKeyObj(DeviceHandle handle,
                                                const RsaPrivateParts* privateKey,
                                                const PublicKeyParts* publicKey,
                                                const std::uint8_t* publicPath,
                                                int publicPathLength,
                                                const std::uint8_t* privatePath,
                                                int privatePathLength);
