// Certificates and key files in the application directory 1501. Every path
// argument is used only for its last two bytes, the file identifier.
#pragma once
#include <cstdint>

#include "support/api.h"

struct PublicKeyParts {
  std::uint32_t BitLength;
  std::uint8_t* Modulus;   // 128 bytes, least significant first
  std::uint8_t* Exponent;  // 4 bytes
};

namespace vel {
constexpr int kPublicKeyFileSize = 194;
constexpr int kPrivateKeyFileSize = 320;

// Size of a DER certificate from its first bytes (30 82 / 30 81 forms), else 0.
int DerCertSize(const std::uint8_t* der);
int TokenFileExists(DeviceHandle handle, const std::uint8_t* path, int pathLength);
// Bit length, modulus (into 128 bytes) and 3-byte exponent of a public-key
// file: 0; -1 when 1501 cannot be selected or the file announces more than
// 1024 bits (nothing is copied then); else the failing status word.
int TokenReadPublicKey(DeviceHandle handle, const std::uint8_t* path, int pathLength,
                       PublicKeyParts* key);
}  // namespace vel

VEL_API int VEL_WINAPI Vel_TokenGetCert(DeviceHandle handle, const std::uint8_t* path,
                                        int pathLength, std::uint8_t* destination, int count);
VEL_API int VEL_WINAPI Vel_TokenGetCertSize(DeviceHandle handle, const std::uint8_t* path,
                                            int pathLength, std::uint32_t* size);
