/*
 * Turns the handles callers pass into live records and checks that a key or hash belongs to the
 * context it is used with. OpenContext comes first, since FindOwnedKey and FindOwnedHash compare
 * owners against the context it yields; ReachContextToken then supplies the device where the token
 * is needed. ReleaseKeyMaterial empties a record at its end, and HandOutBytes passes a finished
 * value to the caller's buffer.
 */
#include "provider/objects.h"

#include <cstring>

#include "provider/context.h"
#include "provider/software.h"
#include "support/wipe.h"

namespace vel {
bool IsSilentContext(ProviderHandle provider) {
  const ContextRef context = LookupContext(provider);
  return context != nullptr && context->Silent != 0;
}

std::uint32_t OpenContext(ProviderHandle provider, TokenLockHold& hold, ContextRef* context) {
  *context = LookupContext(provider);
  if (*context == nullptr) return kNteBadUid;
  return ValidateContext(**context, hold);
}

bool OwnedBy(const KeyObject& key, const ProviderContext& context) {
  return key.Owner == context.ContextNumber;
}

bool OwnedBy(const HashObject& hash, const ProviderContext& context) {
  return hash.Owner == context.ContextNumber;
}

std::uint32_t FindOwnedKey(ProviderHandle handle, const ProviderContext& context, KeyRef* key) {
  *key = LookupKey(handle);
  if (*key == nullptr) return kNteBadKey;
  return OwnedBy(**key, context) ? 0 : kErrorInvalidHandle;
}

std::uint32_t FindOwnedHash(ProviderHandle handle, const ProviderContext& context, HashRef* hash) {
  *hash = LookupHash(handle);
  if (*hash == nullptr) return kNteBadHash;
  return OwnedBy(**hash, context) ? 0 : kErrorInvalidHandle;
}

KeyList ListOf(const KeyObject& key) {
  // Kind decides first, so a session key's spec is not looked at.
  if (key.Kind == kKindSessionKey) return KeyList::Session;
  if (key.KeySpec == kKeySpecSignature) return KeyList::Signature;
  if (key.KeySpec == kKeySpecExchange) return KeyList::Exchange;
  return KeyList::Unlisted;
}

void ReleaseKeyMaterial(KeyObject& key) {
  if (key.SoftwareKey != 0) software::DestroyKey(key.SoftwareKey);
  if (key.SoftwarePublicKey != 0) software::DestroyKey(key.SoftwarePublicKey);
  // Zeroed so that a second release of the same record destroys nothing twice.
  key.SoftwareKey = key.SoftwarePublicKey = 0;
  // Must precede clear(), which drops the size but does not overwrite the bytes.
  SecureWipe(key.PrivateKeyRef.data(), key.PrivateKeyRef.size());
  key.PrivateKeyRef.clear();
  key.PublicKeyRef.clear();
  key.Modulus.clear();
  key.Exponent.clear();
}

std::uint32_t ReachContextToken(ProviderContext& context, DeviceHandle* device) {
  *device = RefreshContextDevice(context);
  if (*device == 0) return kScardNoSmartcard;
  SetContextDevice(context, *device);
  return 0;
}

std::uint32_t HandOutBytes(const std::uint8_t* value, std::uint32_t size, std::uint8_t* data,
                           std::uint32_t* length) {
  if (length == nullptr) return kErrorInvalidParameter;
  if (data != nullptr) {
    if (*length < size) {
      *length = size;
      return kErrorMoreData;
    }
    if (size != 0) std::memcpy(data, value, size);
  }
  *length = size;
  return 0;
}
}  // namespace vel
