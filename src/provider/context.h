// What every entry point does with its context: validation (the token is
// still there), finding or re-opening the context's token through the
// open-device list, and the teardown of everything a context owns.
#pragma once
#include <cstdint>

#include "provider/exports.h"
#include "provider/records.h"

namespace vel {
// One entry point's proof that a token is present. Inside a scope the first
// check of a token proves it (one GET CHALLENGE, or the serial read of a token
// opened afresh) and later checks of the same handle take that proof, until
// an exchange of the thread brings no answer. Outside any scope every check
// asks the token. Scopes nest and share the outermost one's proof.
class PresenceScope {
 public:
  PresenceScope();
  ~PresenceScope();
  PresenceScope(const PresenceScope&) = delete;
  PresenceScope& operator=(const PresenceScope&) = delete;
};

// Takes the token lock into hold and proves the context's token is present
// (the device refresh's proof serves). 0 with the lock held. NTE_FAIL when
// the lock was not given in time (the context stays as it is).
// SCARD_E_NO_SMARTCARD when the token is gone: its PIN is forgotten and the
// context has been torn down (a context torn down before fails so at once).
// The hold gives the lock back when it ends.
std::uint32_t ValidateContext(ProviderContext& context, TokenLockHold& hold);

// The token for the context's serial, only when the open-device list has an
// entry for it; re-opened by name when the entry's handle is dead. 0 = none.
DeviceHandle RefreshContextDevice(ProviderContext& context);
// As RefreshContextDevice, but opens the token by the context's device name
// and adds an entry when the list has none (acquisition).
DeviceHandle BindContextDevice(ProviderContext& context);
// Stores the handle in the context and in the entry for its serial.
void SetContextDevice(ProviderContext& context, DeviceHandle device);

// Unlinks and releases the context's certificate entries, hashes, keys, the
// context itself and its software provider, then the devices it owns. Runs
// once per context; later calls do nothing.
void ReleaseContextObjects(ProviderContext& context);
// Every open-device entry of this owner passes to another context still on
// its token, or is unlinked, closed and wiped.
void ReleaseOwnedDevices(SoftwareHandle owner);

// Copies text into a fixed field, cut to size - 1 characters, zero-padded.
void CopyField(char* field, int size, const char* text);
}  // namespace vel
