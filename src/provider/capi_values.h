// The CryptoAPI values the provider layer uses: errors, flags, parameters,
// algorithm identifiers. The numbers are those of the system headers, so the
// parts of the layer that build natively agree with the module; only
// software.cpp includes the headers themselves.
#pragma once
#include <cstdint>

namespace vel {
// Errors (thread last-error values).
constexpr std::uint32_t kErrorInvalidHandle = 6;       // ERROR_INVALID_HANDLE
constexpr std::uint32_t kErrorInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
constexpr std::uint32_t kErrorMoreData = 234;          // ERROR_MORE_DATA
constexpr std::uint32_t kErrorNoMoreItems = 259;       // ERROR_NO_MORE_ITEMS
constexpr std::uint32_t kNteBadUid = 0x80090001;       // NTE_BAD_UID
constexpr std::uint32_t kNteBadHash = 0x80090002;      // NTE_BAD_HASH
constexpr std::uint32_t kNteBadKey = 0x80090003;       // NTE_BAD_KEY
constexpr std::uint32_t kNteBadData = 0x80090005;      // NTE_BAD_DATA
constexpr std::uint32_t kNteBadAlgid = 0x80090008;     // NTE_BAD_ALGID
constexpr std::uint32_t kNteBadFlags = 0x80090009;     // NTE_BAD_FLAGS
constexpr std::uint32_t kNteBadType = 0x8009000A;      // NTE_BAD_TYPE
constexpr std::uint32_t kNteBadHashState = 0x8009000C; // NTE_BAD_HASH_STATE
constexpr std::uint32_t kNteNoKey = 0x8009000D;        // NTE_NO_KEY
constexpr std::uint32_t kNteNoMemoryCode = 0x8009000E; // NTE_NO_MEMORY
constexpr std::uint32_t kNteBadKeyset = 0x80090016;    // NTE_BAD_KEYSET
constexpr std::uint32_t kNteExists = 0x8009000F;       // NTE_EXISTS
constexpr std::uint32_t kNteKeysetEntryBad = 0x8009001A;  // NTE_KEYSET_ENTRY_BAD
constexpr std::uint32_t kNteBadKeysetParam = 0x8009001F;  // NTE_BAD_KEYSET_PARAM
constexpr std::uint32_t kNteFailCode = 0x80090020;     // NTE_FAIL
constexpr std::uint32_t kNteSilentContext = 0x80090022;  // NTE_SILENT_CONTEXT
constexpr std::uint32_t kScardNoSmartcard = 0x8010000C;  // SCARD_E_NO_SMARTCARD

// Acquisition flags.
constexpr std::uint32_t kCryptVerifyContext = 0xF0000000;
constexpr std::uint32_t kCryptNewKeyset = 0x8;
constexpr std::uint32_t kCryptDeleteKeyset = 0x10;
constexpr std::uint32_t kCryptMachineKeyset = 0x20;
constexpr std::uint32_t kCryptSilent = 0x40;
constexpr std::uint32_t kProvRsaFull = 1;
constexpr std::uint32_t kProvRsaAes = 24;

// Keys.
constexpr std::uint32_t kAtKeyExchange = 1;
constexpr std::uint32_t kAtSignature = 2;
constexpr std::uint32_t kCryptExportable = 0x1;

// Provider parameters.
constexpr std::uint32_t kCryptFirst = 1;
constexpr std::uint32_t kPpEnumAlgs = 1;
constexpr std::uint32_t kPpEnumContainers = 2;
constexpr std::uint32_t kPpImpType = 3;
constexpr std::uint32_t kPpName = 4;
constexpr std::uint32_t kPpVersion = 5;
constexpr std::uint32_t kPpContainer = 6;
constexpr std::uint32_t kPpKeysetSecDescr = 8;
constexpr std::uint32_t kPpProvType = 16;
constexpr std::uint32_t kPpKeyStorage = 17;
constexpr std::uint32_t kPpEnumAlgsEx = 22;
constexpr std::uint32_t kPpAdminPin = 31;
constexpr std::uint32_t kPpKeyExchangePin = 32;
constexpr std::uint32_t kPpSignaturePin = 33;
constexpr std::uint32_t kPpSigKeySizeInc = 34;
constexpr std::uint32_t kPpKeyxKeySizeInc = 35;
constexpr std::uint32_t kPpUniqueContainer = 36;
constexpr std::uint32_t kPpUseHardwareRng = 38;
constexpr std::uint32_t kPpKeySpec = 39;
constexpr std::uint32_t kPpMakerVersion = 100001;  // the maker's own parameter
}  // namespace vel
