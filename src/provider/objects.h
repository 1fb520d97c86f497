// What the key, hash, signature and encryption entry points share: the
// context behind a provider handle, the checks of key and hash handles, the
// token reached through the open-device list, and the query-then-fetch rule.
#pragma once
#include <cstdint>

#include "provider/context.h"
#include "provider/exports.h"
#include "provider/records.h"
#include "provider/registry.h"

namespace vel {
// True when the provider handle names a context acquired with CRYPT_SILENT.
bool IsSilentContext(ProviderHandle provider);
// RunEntryPoint for an entry point on a context, under a PresenceScope of its
// own: a silent context's calls run under RunWithoutUiWhen.
template <typename Body>
int RunContextEntryPoint(ProviderHandle provider, Body body) noexcept {
  const PresenceScope presence;
  return RunEntryPoint([&] { return RunWithoutUiWhen(IsSilentContext(provider), body); });
}

// Looks the provider handle up (NTE_BAD_UID when it names no context) and
// validates the context: 0 with the token lock in hold.
std::uint32_t OpenContext(ProviderHandle provider, TokenLockHold& hold, ContextRef* context);

bool OwnedBy(const KeyObject& key, const ProviderContext& context);
bool OwnedBy(const HashObject& hash, const ProviderContext& context);
// The live key or hash of that context: 0; NTE_BAD_KEY / NTE_BAD_HASH when the
// handle names none; ERROR_INVALID_HANDLE when it is another context's.
std::uint32_t FindOwnedKey(ProviderHandle handle, const ProviderContext& context, KeyRef* key);
std::uint32_t FindOwnedHash(ProviderHandle handle, const ProviderContext& context, HashRef* hash);

// The list a key belongs to by its kind and key spec.
KeyList ListOf(const KeyObject& key);
// Destroys the key's software handles and wipes its token references; for
// records that are discarded or destroyed.
void ReleaseKeyMaterial(KeyObject& key);

// RefreshContextDevice, then SetContextDevice: 0 with the device, or
// SCARD_E_NO_SMARTCARD.
std::uint32_t ReachContextToken(ProviderContext& context, DeviceHandle* device);

// No buffer: the size goes to *length. A buffer shorter than the size:
// ERROR_MORE_DATA with the size. Otherwise the value is copied. 0 or the error.
std::uint32_t HandOutBytes(const std::uint8_t* value, std::uint32_t size, std::uint8_t* data,
                           std::uint32_t* length);
}  // namespace vel
