// CryptoAPI values that the portable parts of the provider use: algorithm
// identifiers, blob types and error codes, equal to the system headers' (the
// Windows files check that they agree).
#pragma once
#include <cstdint>

namespace vel {
constexpr std::uint32_t kCalgMd2 = 0x8001;
constexpr std::uint32_t kCalgMd5 = 0x8003;
constexpr std::uint32_t kCalgSha1 = 0x8004;
constexpr std::uint32_t kCalgSsl3ShaMd5 = 0x8008;
constexpr std::uint32_t kCalgRsaSign = 0x2400;
constexpr std::uint32_t kCalgRsaKeyx = 0xA400;

constexpr std::uint8_t kBlobTypeSimple = 1;      // SIMPLEBLOB
constexpr std::uint8_t kBlobTypePublicKey = 6;   // PUBLICKEYBLOB
constexpr std::uint8_t kBlobTypePrivateKey = 7;  // PRIVATEKEYBLOB
constexpr std::uint8_t kBlobVersion = 2;         // CUR_BLOB_VERSION

constexpr std::uint32_t kNteBadHash = 0x80090002;
constexpr std::uint32_t kNteBadKey = 0x80090003;
constexpr std::uint32_t kNteBadData = 0x80090005;
constexpr std::uint32_t kNteBadVer = 0x80090007;
constexpr std::uint32_t kNteBadAlgid = 0x80090008;
constexpr std::uint32_t kNteBadType = 0x8009000A;
}  // namespace vel
