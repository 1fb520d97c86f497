// Vel_CPGetProvParam and Vel_CPSetProvParam.
#include "provider/params.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "provider/codes.h"
#include "provider/context.h"
#include "provider/entry_points.h"
#include "provider/exports.h"
#include "provider/objects.h"
#include "provider/registration.h"
#include "provider/registry.h"
#include "provider/software.h"
#include "provider/token_work.h"
#include "support/wipe.h"
#include "token/containers.h"
#include "token/pin.h"

namespace vel {
namespace {
// Bits for the protocols column; just the extended enumeration reports them.
constexpr std::uint32_t kFlagSigning = 0x20;
constexpr std::uint32_t kFlagIpsec = 0x10;
// Both field sizes include the terminator. The longest long name in the table has 30 characters,
// so 31 bytes of the 40 are used.
constexpr int kAlgNameField = 20;
constexpr int kAlgLongNameField = 40;

// One row of the enumeration, with sizes in bits. The names are copied into the fixed fields
// without a length check, so a new row must fit them.
struct Algorithm {
  std::uint32_t id, defaultBits, minBits, maxBits, protocols;
  const char* name;
  const char* longName;
};

constexpr Algorithm kAlgorithms[kAlgorithmCount] = {
    {0x8001, 128, 128, 128, kFlagSigning, "MD2", "Message Digest 2 (MD2)"},
    {0x8003, 128, 128, 128, kFlagSigning, "MD5", "Message Digest 5 (MD5)"},
    {0x8004, 160, 160, 160, kFlagSigning, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {0x8008, 288, 288, 288, 0, "SSL3 SHAMD5", "SSL3 SHAMD5"},
    {0x6601, 56, 56, 56, 0, "DES", "Data Encryption Standard (DES)"},
    {0x6609, 112, 112, 112, 0, "3DES TWO KEY", "Two Key Triple DES"},
    {0x6603, 168, 168, 168, 0, "3DES", "Three Key Triple DES"},
    {0x6602, 128, 40, 128, 0, "RC2", "RSA Data Security's RC2"},
    {0x6801, 128, 40, 128, 0, "RC4", "RSA Data Security's RC4"},
    {0x2400, 1024, 1024, 1024, kFlagSigning | kFlagIpsec, "RSA_SIGN", "RSA Signature"},
    {0xA400, 1024, 1024, 1024, kFlagSigning | kFlagIpsec, "RSA_KEYX", "RSA Key Exchange"},
};
// What the provider does through its software provider beyond the table,
// listed when that provider offers it.
constexpr std::uint32_t kDelegatedAlgorithms[] = {kCalgSha256, kCalgSha384, kCalgSha512,
                                                  kCalgAes128, kCalgAes192, kCalgAes256};
// The two triple-DES entries that old platforms never list.
constexpr int kFirstTripleDes = 5;
// Index of the RC2 row, where the old-platform skip lands.
constexpr int kAfterTripleDes = 7;

#pragma pack(push, 1)
// Handed to callers as raw bytes, so field order and sizes are an interface that must not change.
struct EnumAlgsRecord {
  std::uint32_t id, bits, nameLength;
  char name[kAlgNameField];
};
struct EnumAlgsExRecord {
  std::uint32_t id, defaultBits, minBits, maxBits, protocols, nameLength;
  char name[kAlgNameField];
  std::uint32_t longNameLength;
  char longName[kAlgLongNameField];
};
#pragma pack(pop)
// 3 * 4 + 20 = 32 bytes, and 6 * 4 + 20 + 4 + 40 = 88 bytes.
static_assert(sizeof(EnumAlgsRecord) == 32 && sizeof(EnumAlgsExRecord) == 88);

constexpr char kMakerVersion[] = "026";
constexpr std::uint32_t kImpType = 11;  // mixed (3) and removable (8)
constexpr std::uint32_t kVersion = 0x200;
constexpr std::uint32_t kKeyStorage = 1;  // CRYPT_SEC_DESCR
constexpr std::uint32_t kKeySpec = kAtKeyExchange | kAtSignature;
constexpr std::uint32_t kStagingSize = 1024;
constexpr std::uint32_t kContainerNameAnswer = 65;  // the longest name and its zero
constexpr int kPinCopyLimit = 64;

// Both cursors are shared by every context and thread; each step on them is
// one atomic exchange, so no entry is handed out twice or skipped.
std::atomic<int> enumAlgsCursor{0};
// Kept apart from the plain cursor, so that one enumeration does not move the other.
std::atomic<int> enumAlgsExCursor{0};

// The entry to answer among count, or -1 at the end of the list (the cursor
// is then 0).
int StepCursor(std::atomic<int>& cursor, int count, bool restart, bool old, bool advance) {
  int current = cursor.load();
  for (;;) {
    int at = restart ? 0 : current;
    if (at >= count) {
      if (cursor.compare_exchange_weak(current, 0)) return -1;
      continue;
    }
    if (old && at == kFirstTripleDes) at = kAfterTripleDes;
    if (cursor.compare_exchange_weak(current, advance ? at + 1 : at)) return at;
  }
}

// An answer staged before the common length rule hands it out.
struct Answer {
  std::uint8_t bytes[kStagingSize] = {};
  std::uint32_t size = 0;

  // Replaces what was staged, it does not append. The length must not exceed kStagingSize.
  void Put(const void* data, std::uint32_t length) {
    std::memcpy(bytes, data, length);
    size = length;
  }
  void PutU32(std::uint32_t value) { Put(&value, sizeof value); }
  // The size counts the terminator, so an empty text is a one-byte answer. The scan stops at 1023
  // characters, which keeps the total within the staging buffer.
  void PutText(const char* text) {
    Put(text, static_cast<std::uint32_t>(strnlen(text, kStagingSize - 1)) + 1);
  }
};

// A null data pointer is a size query: it succeeds and just sets the length.
std::uint32_t HandOut(const Answer& answer, std::uint8_t* data, std::uint32_t* length) {
  if (data != nullptr && *length < answer.size) {
    *length = answer.size;
    return kErrorMoreData;
  }
  // An answer of size 0 copies nothing and still succeeds with length 0.
  if (data != nullptr) std::memcpy(data, answer.bytes, answer.size);
  *length = answer.size;
  return 0;
}

// Builds the packed record for one row. The stored name lengths count the terminator: "MD2" gives
// 4.
void FillAlgorithm(const Algorithm& entry, bool extended, Answer* answer) {
  const std::uint32_t nameLength = static_cast<std::uint32_t>(std::strlen(entry.name)) + 1;
  if (!extended) {
    // The empty initializer zeroes the name field, so the bytes after the terminator are zeros in
    // the caller's buffer and not leftover stack contents.
    EnumAlgsRecord record{entry.id, entry.defaultBits, nameLength, {}};
    std::memcpy(record.name, entry.name, nameLength);
    answer->Put(&record, sizeof record);
    return;
  }
  const std::uint32_t longLength = static_cast<std::uint32_t>(std::strlen(entry.longName)) + 1;
  EnumAlgsExRecord record{entry.id, entry.defaultBits, entry.minBits, entry.maxBits,
                          entry.protocols, nameLength, {}, longLength, {}};
  std::memcpy(record.name, entry.name, nameLength);
  std::memcpy(record.longName, entry.longName, longLength);
  answer->Put(&record, sizeof record);
}

bool IsDelegatedAlgorithm(std::uint32_t id) {
  for (std::uint32_t delegated : kDelegatedAlgorithms)
    if (id == delegated) return true;
  return false;
}

// The SHA-2 and AES entries of the context's software provider, as it lists
// them itself: they follow the table's.
std::vector<Answer> DelegatedAlgorithms(const ProviderContext& context, bool extended) {
  std::vector<Answer> entries;
  // A torn-down context's software provider is released: the table alone.
  if (context.TornDown) return entries;
  const std::uint32_t parameter = extended ? kPpEnumAlgsEx : kPpEnumAlgs;
  Answer entry;
  for (std::uint32_t flags = kCryptFirst;; flags = 0) {
    std::uint32_t size = kStagingSize;
    if (!software::GetProvParam(context.SoftwareProvider, parameter, entry.bytes, &size, flags))
      break;
    entry.size = size;
    std::uint32_t id = 0;
    if (size >= sizeof id) std::memcpy(&id, entry.bytes, sizeof id);
    if (IsDelegatedAlgorithm(id)) entries.push_back(entry);
  }
  return entries;
}

std::uint32_t EnumerateAlgorithms(const ProviderContext& context, bool extended,
                                  std::uint32_t flags, std::uint8_t* data, std::uint32_t* length) {
  std::atomic<int>& cursor = extended ? enumAlgsExCursor : enumAlgsCursor;
  const std::vector<Answer> delegated = DelegatedAlgorithms(context, extended);
  const int count = kAlgorithmCount + static_cast<int>(delegated.size());
  const int old = IsOldPlatformForAlgorithms();
  const int at =
      StepCursor(cursor, count, flags == kCryptFirst, old == 0 || old == 1, data != nullptr);
  if (at < 0) return kErrorNoMoreItems;
  if (at >= kAlgorithmCount) return HandOut(delegated[at - kAlgorithmCount], data, length);
  Answer answer;
  FillAlgorithm(kAlgorithms[at], extended, &answer);
  return HandOut(answer, data, length);
}

std::uint32_t EnumerateContainers(ProviderContext& context, std::uint32_t flags,
                                  std::uint8_t* data, std::uint32_t* length) {
  const DeviceHandle device = RefreshContextDevice(context);
  if (device == 0) return kScardNoSmartcard;
  SetContextDevice(context, device);
  const int restart = flags == kCryptFirst ? 1 : 0;
  char name[kContainerNameField] = {};
  // Only a name handed out moves the cursor: a size query, or a buffer that
  // may be too short, looks at the next name first.
  if (data == nullptr || *length < kContainerNameAnswer) {
    if (TokenPeekContainer(device, restart, name) != kTokenOk) return kErrorNoMoreItems;
    const std::uint32_t needed = static_cast<std::uint32_t>(std::strlen(name)) + 1;
    if (data == nullptr || *length < needed) {
      // A size query answers what the longest name needs, so one buffer serves the whole list.
      *length = data == nullptr ? kContainerNameAnswer : needed;
      return data == nullptr ? 0 : kErrorMoreData;
    }
  }
  ContainerRecord record{};
  if (Vel_TokenListContainer(device, restart, name, &record) != kTokenOk) return kErrorNoMoreItems;
  const std::uint32_t size = static_cast<std::uint32_t>(std::strlen(name)) + 1;
  std::memcpy(data, name, size);
  *length = size;
  return 0;
}

std::uint32_t KeysetSecurityDescriptor(const ProviderContext& context, std::uint32_t flags,
                                       Answer* answer) {
  // In: the room in the staging buffer. Out: the descriptor's real size. The caller's own buffer
  // is measured later, by HandOut.
  std::uint32_t size = kStagingSize;
  if (!software::GetProvParam(context.SoftwareProvider, kPpKeysetSecDescr, answer->bytes, &size,
                              flags))
    return software::LastSoftwareError();
  answer->size = size;
  return 0;
}

// The answers that come from tables and from the context.
bool FixedAnswer(const ProviderContext& context, std::uint32_t parameter, Answer* answer) {
  // Returning false means the parameter has no fixed answer, which GetProvParam reports as
  // ERROR_INVALID_PARAMETER.
  switch (parameter) {
    case kPpImpType: answer->PutU32(kImpType); return true;
    case kPpName: answer->PutText(kProviderName); return true;
    case kPpVersion: answer->PutU32(kVersion); return true;
    // The container name serves as the unique name too.
    case kPpContainer:
    case kPpUniqueContainer: answer->PutText(context.ContainerName); return true;
    case kPpProvType: answer->PutU32(kProvRsaFull); return true;
    case kPpKeyStorage: answer->PutU32(kKeyStorage); return true;
    // An increment of 0 goes with the table's RSA rows, whose minimum and maximum are both 1024
    // bits.
    case kPpSigKeySizeInc:
    case kPpKeyxKeySizeInc: answer->PutU32(0); return true;
    // Success itself is the answer here; there are no bytes to return.
    case kPpUseHardwareRng: answer->size = 0; return true;
    case kPpKeySpec: answer->PutU32(kKeySpec); return true;
    default: return false;
  }
}

// The parameters for which CRYPT_FIRST has a meaning; GetProvParam refuses that flag for the
// others.
bool IsEnumeration(std::uint32_t parameter) {
  return parameter == kPpEnumAlgs || parameter == kPpEnumContainers ||
         parameter == kPpEnumAlgsEx;
}

EntryResult GetProvParam(ProviderHandle provider, std::uint32_t parameter, std::uint8_t* data,
                         std::uint32_t* length, std::uint32_t flags) {
  if (length == nullptr) return Failed(kErrorInvalidParameter);
  if (parameter == kPpMakerVersion) {
    Answer answer;
    answer.Put(kMakerVersion, sizeof kMakerVersion);
    const std::uint32_t error = HandOut(answer, data, length);
    return error == 0 ? SucceededKeepingLastError() : Failed(error);
  }
  const ContextRef context = LookupContext(provider);
  if (context == nullptr) return Failed(kNteBadUid);
  TokenLockHold hold;
  // A context that fails here is torn down, yet still answers from tables.
  ValidateContext(*context, hold);
  // The key set's security descriptor takes security-information bits, and
  // OWNER_SECURITY_INFORMATION has the value of CRYPT_FIRST.
  if (flags == kCryptFirst && !IsEnumeration(parameter) && parameter != kPpKeysetSecDescr)
    return Failed(kNteBadFlags);
  switch (parameter) {
    case kPpEnumAlgs: return Failed(EnumerateAlgorithms(*context, false, flags, data, length));
    case kPpEnumAlgsEx: return Failed(EnumerateAlgorithms(*context, true, flags, data, length));
    case kPpEnumContainers: return Failed(EnumerateContainers(*context, flags, data, length));
    default: break;
  }
  Answer answer;
  // It comes from the software provider, which a torn-down context no longer has.
  if (parameter == kPpKeysetSecDescr && context->TornDown) return Failed(kScardNoSmartcard);
  if (parameter == kPpKeysetSecDescr) {
    if (const std::uint32_t error = KeysetSecurityDescriptor(*context, flags, &answer))
      return Failed(error);
  } else if (!FixedAnswer(*context, parameter, &answer)) {
    return Failed(kErrorInvalidParameter);
  }
  return Failed(HandOut(answer, data, length));
}

EntryResult SetProvParam(ProviderHandle provider, std::uint32_t parameter,
                         const std::uint8_t* data) {
  if (data == nullptr) return Failed(kNteNoMemoryCode);
  const ContextRef context = LookupContext(provider);
  if (context == nullptr) return Failed(kNteBadUid);
  TokenLockHold hold;
  if (const std::uint32_t error = ValidateContext(*context, hold)) return Failed(error);
  const DeviceHandle device = RefreshContextDevice(*context);
  if (device == 0) return Failed(kScardNoSmartcard);
  SetContextDevice(*context, device);
  if (parameter != kPpAdminPin && parameter != kPpKeyExchangePin && parameter != kPpSignaturePin)
    return Failed(kNteBadType);
  const std::uint32_t error = VerifyPin(device, parameter, data);
  context->PinVerified = error == 0 ? 1 : 0;
  // The security officer's PIN is no consent for the user's.
  if (error == 0 && parameter != kPpAdminPin) NotePinGiven(*context);
  return Failed(error);
}
}  // namespace

// The PIN is copied so that it can be wiped after use; the caller's buffer
// is not written.
std::uint32_t VerifyPin(DeviceHandle device, std::uint32_t parameter, const std::uint8_t* data) {
  char pin[kPinCopyLimit + 1] = {};
  // Looks at no more than 65 bytes. A result of 65 means no terminator was found in them and the
  // PIN is refused; 64 is still accepted.
  const std::size_t length = strnlen(reinterpret_cast<const char*>(data), kPinCopyLimit + 1);
  if (length > kPinCopyLimit) return kNteFailCode;
  // The terminator is not copied; it comes from the zeroed array, which is one byte longer than
  // the limit.
  std::memcpy(pin, data, length);
  const int result = parameter == kPpAdminPin
                         ? Vel_ToKenVerifySo(device, pin, static_cast<int>(length))
                         : Vel_ToKenVerifyUser(device, pin, static_cast<int>(length));
  // Wipes the whole array, not just the PIN's length, and must stay ahead of the return.
  SecureWipe(pin, sizeof pin);
  return result == 0 ? 0 : kNteFailCode;
}

// The 9x test comes first and ignores the other numbers. On NT, 5.0 with service pack 3 gives 0,
// while 5.0 with service pack 4 and 5.1 both give 2.
int ClassifyPlatform(std::uint32_t version, std::uint32_t major, std::uint32_t minor,
                     std::uint32_t servicePackMajor) {
  if ((version & 0x80000000u) != 0) return 1;
  if (major == 5 && minor == 0 && servicePackMajor < 4) return 0;
  return 2;
}

int IsOldPlatformForAlgorithms() {
  OSVERSIONINFOEXW info{};
  // GetVersionExW fails unless the size is set, and this size is what asks for the service pack
  // fields.
  info.dwOSVersionInfoSize = sizeof info;
  const std::uint32_t version = GetVersion();
  // Decided before GetVersionExW is tried, because a failure there answers 2 and would list the
  // triple-DES rows on 9x.
  if ((version & 0x80000000u) != 0) return 1;
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return 2;
  return ClassifyPlatform(version, info.dwMajorVersion, info.dwMinorVersion,
                          info.wServicePackMajor);
}
}  // namespace vel

VEL_API int VEL_WINAPI Vel_CPGetProvParam(vel::ProviderHandle provider, std::uint32_t parameter,
                                          std::uint8_t* data, std::uint32_t* length,
                                          std::uint32_t flags) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::GetProvParam(provider, parameter, data, length, flags); });
}

// The flags argument is accepted for the CryptoAPI signature and ignored.
VEL_API int VEL_WINAPI Vel_CPSetProvParam(vel::ProviderHandle provider, std::uint32_t parameter,
                                          const std::uint8_t* data, std::uint32_t) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::SetProvParam(provider, parameter, data); });
}
