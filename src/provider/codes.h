// The CryptoAPI values of keys, hashes and key blobs, beside those of
// capi_values.h; the numbers are the system headers' (software.cpp checks
// some of them against the headers).
#pragma once
#include <cstdint>

#include "provider/capi_values.h"

namespace vel {
// Algorithms.
constexpr std::uint32_t kCalgMd2 = 0x8001;
constexpr std::uint32_t kCalgMd5 = 0x8003;
constexpr std::uint32_t kCalgSha1 = 0x8004;
constexpr std::uint32_t kCalgSsl3ShaMd5 = 0x8008;
constexpr std::uint32_t kCalgSha256 = 0x800C;
constexpr std::uint32_t kCalgSha384 = 0x800D;
constexpr std::uint32_t kCalgSha512 = 0x800E;
constexpr std::uint32_t kCalgRsaSign = 0x2400;
constexpr std::uint32_t kCalgRsaKeyx = 0xA400;
constexpr std::uint32_t kCalgDes = 0x6601;
constexpr std::uint32_t kCalgRc2 = 0x6602;
constexpr std::uint32_t kCalg3Des = 0x6603;
constexpr std::uint32_t kCalg3Des112 = 0x6609;
constexpr std::uint32_t kCalgRc4 = 0x6801;
constexpr std::uint32_t kCalgAes128 = 0x660E;
constexpr std::uint32_t kCalgAes192 = 0x660F;
constexpr std::uint32_t kCalgAes256 = 0x6610;

// Key blobs.
constexpr std::uint8_t kBlobTypeSimple = 1;      // SIMPLEBLOB
constexpr std::uint8_t kBlobTypePublicKey = 6;   // PUBLICKEYBLOB
constexpr std::uint8_t kBlobTypePrivateKey = 7;  // PRIVATEKEYBLOB
constexpr std::uint8_t kBlobVersion = 2;         // CUR_BLOB_VERSION

// Key parameters.
constexpr std::uint32_t kKpIv = 1;
constexpr std::uint32_t kKpModeBits = 5;
constexpr std::uint32_t kKpPermissions = 6;
constexpr std::uint32_t kKpAlgid = 7;
constexpr std::uint32_t kKpBlocklen = 8;
constexpr std::uint32_t kKpKeylen = 9;
constexpr std::uint32_t kKpSaltEx = 10;
constexpr std::uint32_t kKpEffectiveKeylen = 19;
constexpr std::uint32_t kKpCertificate = 26;
constexpr std::uint32_t kKpAdminPin = 31;
constexpr std::uint32_t kKpKeyExchangePin = 32;
constexpr std::uint32_t kKpSignaturePin = 33;

// Flags and hash parameters.
constexpr std::uint32_t kCryptNoSalt = 0x10;
constexpr std::uint32_t kCryptOaep = 0x40;
constexpr std::uint32_t kCryptExport = 0x4;  // KP_PERMISSIONS bit
constexpr std::uint32_t kCryptNoHashOid = 0x1;
constexpr std::uint32_t kHpHashVal = 2;

// Errors.
constexpr std::uint32_t kNteBadVer = 0x80090007;   // NTE_BAD_VER
constexpr std::uint32_t kNteBadKeyState = 0x8009000B;  // NTE_BAD_KEY_STATE
}  // namespace vel
