// Vel_CPSetKeyParam and Vel_CPGetKeyParam: session-key parameters in the
// software provider, permissions, and the certificates of the token's key
// pairs with their cache entries.
#include <cstring>
#include <vector>

#include "provider/codes.h"
#include "provider/entry_points.h"
#include "provider/keys.h"
#include "provider/objects.h"
#include "provider/params.h"
#include "provider/registry_lock.h"
#include "provider/software.h"
#include "provider/token_work.h"
#include "token/certs.h"
#include "token/certwrite.h"
#include "token/pin.h"

namespace vel {
namespace {
// SetPermissions tests for overlap with these six low bits, not for containment: 0x01 and 0x41
// pass, 0x40 alone is refused.
constexpr std::uint32_t kPermissionBits = 0x3F;
constexpr std::uint32_t kTokenKeyBits = 1024;

// The range test goes by number, so each value from kKpIv through kKpModeBits belongs to the
// software provider. SetParameter asks this before its switch, so a value accepted here never
// reaches the token cases.
bool IsSoftwareSetParameter(std::uint32_t parameter) {
  return (parameter >= kKpIv && parameter <= kKpModeBits) || parameter == kKpSaltEx ||
         parameter == kKpEffectiveKeylen;
}

// kKpSaltEx is missing here because it can be set but not read back: GetParameter answers it with
// kNteBadType.
bool IsSoftwareGetParameter(std::uint32_t parameter) {
  return (parameter >= kKpIv && parameter <= kKpModeBits) || parameter == kKpEffectiveKeylen;
}

// The certificate file and its cache of a key pair; false for a key that
// names no pair of the container (a bare public key).
bool CertificateOf(const ProviderContext& context, const KeyObject& key, CertCache* cache,
                   const ContainerPath** path) {
  // The path handed out points into the context's own container record, so it is usable only while
  // the context lives. On false both outputs stay as they were, and callers must return before
  // using them.
  if (key.KeySpec == kKeySpecSignature) {
    *cache = CertCache::Signature;
    *path = &context.Container.SignCert;
  } else if (key.KeySpec == kKeySpecExchange) {
    *cache = CertCache::Exchange;
    *path = &context.Container.ExchCert;
  } else {
    return false;
  }
  return true;
}

// Copies the reference under the registry lock, because WriteKeyCertificate may replace the vector
// of a listed entry. The token calls then work on the copy, with the registry lock already given
// back.
std::vector<std::uint8_t> ReferenceOf(const CertCacheEntry& entry) {
  RegistryLockHold hold;
  return entry.CertificateRef;
}

// The cache supplies the file reference only; the certificate itself is read from the token on
// each call. The key's owner, which is a context number, selects the entry.
std::uint32_t ReadKeyCertificate(DeviceHandle device, const KeyObject& key,
                                 const ProviderContext& context,
                                 std::vector<std::uint8_t>* certificate) {
  CertCache cache;
  const ContainerPath* path = nullptr;
  if (!CertificateOf(context, key, &cache, &path)) return kNteBadType;
  CertRef entry = FindCertEntry(cache, key.Owner);
  const bool made = entry == nullptr;
  if (made) {
    entry = std::make_shared<CertCacheEntry>();
    // A new entry is filled while no list holds it yet, so this assignment needs no registry lock.
    entry->CertificateRef = PathBytes(*path);
  }
  const std::vector<std::uint8_t> ref = ReferenceOf(*entry);
  std::uint32_t size = 0;
  // An empty certificate file holds no certificate: that is a failed read.
  if (Vel_TokenGetCertSize(device, ref.data(), static_cast<int>(ref.size()), &size) != 0 ||
      size == 0)
    return kNteFailCode;
  // The second token call gets exactly the size that the first one reported as its capacity.
  certificate->assign(size, 0);
  if (Vel_TokenGetCert(device, ref.data(), static_cast<int>(ref.size()), certificate->data(),
                       static_cast<int>(size)) != 0)
    return kNteFailCode;
  // The entry is listed only after both reads succeeded, so a failed read leaves no new entry
  // behind.
  if (made) AppendCertEntry(cache, entry, key.Owner);
  return 0;
}

// Writes the certificate to the file that belongs to the key's spec. The entry is found or made
// first, then given the current reference, and the token is written last.
std::uint32_t WriteKeyCertificate(ProviderContext& context, const KeyObject& key,
                                  const std::uint8_t* der) {
  CertCache cache;
  const ContainerPath* path = nullptr;
  if (!CertificateOf(context, key, &cache, &path)) return kNteBadType;
  DeviceHandle device = 0;
  if (const std::uint32_t error = ReachContextToken(context, &device)) return error;
  CertRef entry = FindCertEntry(cache, key.Owner);
  if (entry == nullptr) {
    entry = std::make_shared<CertCacheEntry>();
    // FindOwnedKey has already matched the key's owner to this context number, so a later lookup
    // by key.Owner finds this entry again.
    AppendCertEntry(cache, entry, context.ContextNumber);
  }
  const std::vector<std::uint8_t> ref = PathBytes(*path);
  {
    RegistryLockHold hold;  // a listed entry is shared with other threads' reads
    entry->CertificateRef = ref;
  }
  // A failed size query and a size of zero both count as no certificate, which makes the write a
  // Create. Only a successful query with a nonzero size makes it a Replace and can lead to the
  // consent question.
  std::uint32_t present = 0;
  const bool overwrite =
      Vel_TokenGetCertSize(device, ref.data(), static_cast<int>(ref.size()), &present) == 0 &&
      present != 0;
  return RunTokenWork(context, overwrite ? TokenWork::Replace : TokenWork::Create, [&] {
    // The token takes a certificate over an old one without the PIN: the
    // user's consent is asked for here, unless this context has it.
    if (overwrite && !context.HoldsPin && TokenConfirmUserPin(device) != 0) return kNteFailCode;
    // Reached only after any needed PIN confirmation succeeded, so a refused one returns before
    // the old certificate is touched.
    return Vel_TokenWrtCert(device, ref.data(), static_cast<int>(ref.size()), der) == 0
               ? 0
               : kNteFailCode;
  });
}

// Works on the key record alone and accepts any kind of key. The caller must supply four readable
// bytes; memcpy is used because they need not be aligned.
std::uint32_t SetPermissions(KeyObject& key, const std::uint8_t* data) {
  std::uint32_t value;
  std::memcpy(&value, data, sizeof value);
  if (value != 0 && (value & kPermissionBits) == 0) return kNteBadFlags;
  // Bits are added and never taken away: 0x04 with a value of 0x01 becomes 0x05, and a value of 0
  // succeeds without a change.
  key.Permissions |= value;
  return 0;
}

std::uint32_t SetParameter(ProviderContext& context, DeviceHandle device, KeyObject& key,
                           std::uint32_t parameter, const std::uint8_t* data, std::uint32_t flags) {
  if (IsSoftwareSetParameter(parameter)) {
    if (key.Kind != kKindSessionKey) return kNteBadType;
    return software::SetKeyParam(key.SoftwareKey, parameter, data, flags)
               ? 0
               : software::LastSoftwareError();
  }
  switch (parameter) {
    case kKpPermissions: return SetPermissions(key, data);
    case kKpCertificate:
      return key.Kind == kKindTokenKey ? WriteKeyCertificate(context, key, data) : kNteBadType;
    // Unlike the two user PIN cases below, a verified admin PIN is not noted on the context.
    case kKpAdminPin: return VerifyPin(device, parameter, data);
    // A PIN verified here leaves the context's PIN-verified flag alone.
    case kKpKeyExchangePin:
    case kKpSignaturePin: {
      const std::uint32_t error = VerifyPin(device, parameter, data);
      if (error == 0) NotePinGiven(context);
      return error;
    }
    default: return kNteBadType;
  }
}

// The token is reached before the parameter is looked at, so even a session key's software
// parameter fails with kScardNoSmartcard when no device is found. The lock taken by OpenContext is
// held until the return.
EntryResult SetKeyParam(ProviderHandle provider, ProviderHandle handle, std::uint32_t parameter,
                        const std::uint8_t* data, std::uint32_t flags) {
  if (data == nullptr) return Failed(kNteNoMemoryCode);
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  DeviceHandle device = 0;
  if (const std::uint32_t error = ReachContextToken(*context, &device)) return Failed(error);
  KeyRef key;
  if (const std::uint32_t error = FindOwnedKey(handle, *context, &key)) return Failed(error);
  return Failed(SetParameter(*context, device, *key, parameter, data, flags));
}

// Stores the number in host byte order, which on Windows turns 1024 into the bytes 00 04 00 00.
void PutU32(std::vector<std::uint8_t>* value, std::uint32_t number) {
  value->resize(sizeof number);
  std::memcpy(value->data(), &number, sizeof number);
}

// Asks for the size with a null buffer, fetches into a buffer of that size, then trims it to what
// the second call reports. Each failure returns the software provider's own error.
std::uint32_t SoftwareKeyParameter(const KeyObject& key, std::uint32_t parameter,
                                   std::uint32_t flags, std::vector<std::uint8_t>* value) {
  std::uint32_t size = 0;
  if (!software::GetKeyParam(key.SoftwareKey, parameter, nullptr, &size, flags))
    return software::LastSoftwareError();
  value->assign(size, 0);
  if (!software::GetKeyParam(key.SoftwareKey, parameter, value->data(), &size, flags))
    return software::LastSoftwareError();
  value->resize(size);
  return 0;
}

std::uint32_t GetParameter(const ProviderContext& context, DeviceHandle device,
                           const KeyObject& key, std::uint32_t parameter, std::uint32_t flags,
                           std::vector<std::uint8_t>* value) {
  const bool session = key.Kind == kKindSessionKey;
  if (IsSoftwareGetParameter(parameter))
    return session ? SoftwareKeyParameter(key, parameter, flags, value) : kNteBadType;
  switch (parameter) {
    // Answered from the record, for session keys too; GenerateSessionKey copies the software
    // provider's permissions there for this reason.
    case kKpPermissions: PutU32(value, key.Permissions); return 0;
    case kKpAlgid: PutU32(value, key.Algorithm); return 0;
    // The token's keys are 1024 bits: no need to ask it.
    case kKpBlocklen:
    case kKpKeylen:
      if (session) return SoftwareKeyParameter(key, parameter, flags, value);
      PutU32(value, kTokenKeyBits);
      return 0;
    case kKpCertificate:
      // A key that is neither a session key nor half of a pair gets the same kNteBadType, from
      // CertificateOf.
      return session ? kNteBadType : ReadKeyCertificate(device, key, context, value);
    default: return kNteBadType;
  }
}

// The whole value is built in a local buffer before the caller's is looked at, so a size query
// costs the same token read as a fetch. For kKpKeylen of a token key, null data yields a length of
// 4, and a two-byte buffer yields kErrorMoreData with 4.
EntryResult GetKeyParam(ProviderHandle provider, ProviderHandle handle, std::uint32_t parameter,
                        std::uint8_t* data, std::uint32_t* length, std::uint32_t flags) {
  TokenLockHold hold;
  ContextRef context;
  if (const std::uint32_t error = OpenContext(provider, hold, &context)) return Failed(error);
  if (length == nullptr) return Failed(kErrorInvalidParameter);
  DeviceHandle device = 0;
  if (const std::uint32_t error = ReachContextToken(*context, &device)) return Failed(error);
  KeyRef key;
  if (const std::uint32_t error = FindOwnedKey(handle, *context, &key)) return Failed(error);
  std::vector<std::uint8_t> value;
  if (const std::uint32_t error = GetParameter(*context, device, *key, parameter, flags, &value))
    return Failed(error);
  return Failed(HandOutBytes(value.data(), static_cast<std::uint32_t>(value.size()), data, length));
}
}  // namespace
}  // namespace vel

// The provider handle is used twice: the wrapper looks it up for the silent setting, and the body
// opens the context from it.
VEL_API int VEL_WINAPI Vel_CPSetKeyParam(vel::ProviderHandle provider, vel::ProviderHandle key,
                                         std::uint32_t parameter, const std::uint8_t* data,
                                         std::uint32_t flags) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::SetKeyParam(provider, key, parameter, data, flags); });
}

VEL_API int VEL_WINAPI Vel_CPGetKeyParam(vel::ProviderHandle provider, vel::ProviderHandle key,
                                         std::uint32_t parameter, std::uint8_t* data,
                                         std::uint32_t* length, std::uint32_t flags) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::GetKeyParam(provider, key, parameter, data, length, flags); });
}
