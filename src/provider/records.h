// The records behind provider, key and hash handles, the certificate cache
// and the open-device list. They live on the heap, shared between the
// registry and the entry points running on them, so a release on one thread
// never frees a record another thread is still using.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "support/api.h"
#include "token/containers.h"
#include "ui/transaction_info.h"

namespace vel {
// A handle in the system's software provider (HCRYPTPROV, HCRYPTKEY,
// HCRYPTHASH); 0 = none.
using SoftwareHandle = std::uintptr_t;
// The value handed to callers for a provider, key or hash (see registry.h).
using ProviderHandle = std::uintptr_t;

constexpr int kDeviceNameField = 256;
constexpr int kSerialField = 128;
constexpr int kContainerNameField = 68;

struct ProviderContext {
  std::uint16_t ContextNumber = 0;
  SoftwareHandle SoftwareProvider = 0;
  SoftwareHandle SoftwareExchangeKey = 0;
  std::int32_t Silent = 0;
  std::atomic<std::int32_t> PinVerified{0};
  // The user's PIN was typed in this context's dialog or given to it: only
  // then may the cached PIN replace or remove what is on the token for it.
  std::atomic<bool> HoldsPin{false};
  // A PIN given to the context serves its next private-key operation.
  std::atomic<bool> PinForPrivateKey{false};
  std::atomic<DeviceHandle> Device{0};
  char DeviceName[kDeviceNameField] = {};
  char SerialNumber[kSerialField] = {};
  char ContainerName[kContainerNameField] = {};
  ContainerRecord Container = {};

  // Set by the teardown: the context is out of the context list and its
  // software provider is released; only a release may follow.
  std::atomic<bool> TornDown{false};
  ProviderHandle Handle = 0;
};

constexpr std::uint8_t kKindSessionKey = 1;
constexpr std::uint8_t kKindTokenKey = 2;
constexpr std::uint8_t kKeySpecNone = 0;
constexpr std::uint8_t kKeySpecSignature = 1;
constexpr std::uint8_t kKeySpecExchange = 2;

struct KeyObject {
  std::uint16_t Owner = 0;
  std::uint16_t KeyNumber = 0;
  std::uint32_t Algorithm = 0;
  SoftwareHandle SoftwareKey = 0;
  std::vector<std::uint8_t> PrivateKeyRef;
  std::uint8_t PrivateKeyNumber = 0;
  std::vector<std::uint8_t> PublicKeyRef;
  std::uint8_t PublicKeyNumber = 0;
  SoftwareHandle SoftwarePublicKey = 0;
  std::uint32_t ModulusBits = 0;
  std::vector<std::uint8_t> Modulus;   // little-endian, as in a PUBLICKEYBLOB
  std::vector<std::uint8_t> Exponent;  // 4 bytes
  std::uint8_t Kind = 0;
  std::uint8_t KeySpec = kKeySpecNone;
  std::uint32_t Permissions = 0;

  ProviderHandle Handle = 0;
};

// What a hash holds for the PIN dialog. Lines belong to one transaction text
// hashed into a fresh hash and to the value the hash had right after it.
enum class HashLines : std::uint8_t {
  Fresh,       // nothing hashed yet
  Plain,       // data without lines: signed under the plain dialog
  Shown,       // the lines of one transaction text, bound to LinesValue
  Unshowable,  // transaction text that cannot be shown whole: never signed
  Lost,        // lines (or unshowable text) followed by more: never signed
};

struct HashObject {
  std::uint32_t Algorithm = 0;
  std::uint16_t Owner = 0;
  std::uint16_t HashNumber = 0;
  SoftwareHandle SoftwareHash = 0;
  std::uint16_t TransactionFlag = 0;
  std::unique_ptr<TransactionInfo> Transaction;
  HashLines Lines = HashLines::Fresh;
  std::vector<std::uint8_t> LinesValue;

  ProviderHandle Handle = 0;
};

struct CertCacheEntry {
  std::uint16_t Owner = 0;
  std::vector<std::uint8_t> CertificateRef;
};

struct OpenDevice {
  char DeviceName[kDeviceNameField] = {};
  char SerialNumber[kSerialField] = {};
  DeviceHandle Device = 0;
  SoftwareHandle Owner = 0;
};

using ContextRef = std::shared_ptr<ProviderContext>;
using KeyRef = std::shared_ptr<KeyObject>;
using HashRef = std::shared_ptr<HashObject>;
using CertRef = std::shared_ptr<CertCacheEntry>;
}  // namespace vel
