// Context validation, the open-device refresh and the teardown.
#include "provider/context.h"

#include <cstring>
#include <optional>

#include "card/apdu.h"
#include "card/status.h"
#include "device/device.h"
#include "provider/kept_signature.h"
#include "provider/registry.h"
#include "provider/software.h"
#include "support/wipe.h"
#include "token/identity.h"
#include "token/pin.h"

namespace vel {
namespace {
constexpr int kSerialBuffer = 64;  // VelXe_GetSn writes at most 17 bytes

// The token proven present in the running entry point: its handle, and the
// thread's unanswered exchanges at that moment.
struct PresenceProof {
  DeviceHandle device = 0;
  unsigned unanswered = 0;
};
thread_local int presenceScopes = 0;
thread_local PresenceProof proof;

void NoteTokenPresent(DeviceHandle device) {
  if (presenceScopes > 0) proof = {device, UnansweredExchanges()};
}

// A closed handle may be issued again, for another token.
void DropProofOf(DeviceHandle device) {
  if (proof.device == device) proof = {};
}

bool ProvenPresent(DeviceHandle device) {
  return presenceScopes > 0 && proof.device == device && proof.unanswered == UnansweredExchanges();
}

// The presence check of an entry point: answered by its proof when there is
// one, else by the token.
bool TokenAnswers(DeviceHandle device) {
  if (device == 0) return false;
  if (ProvenPresent(device)) return true;
  if (!ProveTokenPresent(device)) return false;
  NoteTokenPresent(device);
  return true;
}

// Opens the context's device by name and keeps it only when it is the
// context's token. 0 when it cannot be opened or is another token.
DeviceHandle OpenSameToken(const ProviderContext& context) {
  DeviceHandle device = 0;
  const int nameLength = static_cast<int>(strnlen(context.DeviceName, kDeviceNameField));
  if (VelCSP_OpenDev(context.DeviceName, nameLength, &device) != 0) device = 0;
  char serial[kSerialBuffer] = {};
  if (device == 0 || VelXe_GetSn(device, serial) != kSwSuccess ||
      std::strncmp(serial, context.SerialNumber, kSerialField) != 0) {
    if (device != 0) VelCSP_CloseDev(device);
    return 0;
  }
  // The token has just answered: that is the entry point's proof.
  NoteTokenPresent(device);
  return device;
}

OpenDevice EntryFor(const ProviderContext& context, DeviceHandle device) {
  OpenDevice entry;
  CopyField(entry.DeviceName, kDeviceNameField, context.DeviceName);
  CopyField(entry.SerialNumber, kSerialField, context.SerialNumber);
  entry.Device = device;
  // ReleaseOwnedDevices finds entries by this software provider handle, not by the context number,
  // so the context that opens a token is also the one whose teardown closes it.
  entry.Owner = context.SoftwareProvider;
  return entry;
}

// A token that was away may have been in other hands: its PIN must be typed
// or given again, in every context on it, and its last signature is no
// longer answered from memory.
void ForgetTokenPin(const char* serial) {
  ClearPinFromMem(serial);
  ForgetPinsOfSerial(serial);
  WipeKeptSignature(serial);
}

// The shared refresh step: the entry's handle while its token answers, else
// the token re-opened by name when it is the same one.
DeviceHandle RefreshEntry(ProviderContext& context, const OpenDevice& entry) {
  if (TokenAnswers(entry.Device)) return entry.Device;
  // Forgotten now, also when this check finds the token still out and a
  // later context opens it afresh.
  ForgetTokenPin(context.SerialNumber);
  const DeviceHandle device = OpenSameToken(context);
  if (device == 0) return 0;
  RewriteOpenDevice(EntryFor(context, device));
  return device;
}

void DestroyTokenKey(KeyObject& key) {
  // Wiping has to come before clear(), which sets the size to 0 without erasing the bytes.
  SecureWipe(key.PrivateKeyRef.data(), key.PrivateKeyRef.size());
  key.PrivateKeyRef.clear();
  key.PublicKeyRef.clear();
  key.Modulus.clear();
  key.Exponent.clear();
}
}  // namespace

PresenceScope::PresenceScope() {
  if (presenceScopes++ == 0) proof = {};
}

PresenceScope::~PresenceScope() {
  if (--presenceScopes == 0) proof = {};
}

void CopyField(char* field, int size, const char* text) {
  // Zeroing the whole field first supplies the terminator and makes null text an empty field. size
  // must be at least 1; with size 4, "ABCDEF" is stored as "ABC" and a zero.
  std::memset(field, 0, size);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, size - 1));
}

DeviceHandle RefreshContextDevice(ProviderContext& context) {
  const std::optional<OpenDevice> entry = FindOpenDevice(context.SerialNumber);
  if (!entry) return 0;
  return RefreshEntry(context, *entry);
}

DeviceHandle BindContextDevice(ProviderContext& context) {
  if (const std::optional<OpenDevice> entry = FindOpenDevice(context.SerialNumber))
    return RefreshEntry(context, *entry);
  const DeviceHandle device = OpenSameToken(context);
  if (device == 0) return 0;
  // No context had the token open: nothing vouches that it stayed in place.
  ForgetTokenPin(context.SerialNumber);
  AppendOpenDevice(EntryFor(context, device));
  return device;
}

void SetContextDevice(ProviderContext& context, DeviceHandle device) {
  context.Device = device;
  SetOpenDeviceHandle(context.SerialNumber, device);
}

std::uint32_t ValidateContext(ProviderContext& context, TokenLockHold& hold) {
  if (context.TornDown) return kScardNoSmartcard;
  // Another program holding the token past the wait fails this call only.
  if (!hold.Take()) return kNteFailCode;
  // The refresh has the token prove itself present (or re-opens it, which
  // reads its serial): that proof is the presence test, asked once.
  const DeviceHandle device = RefreshContextDevice(context);
  if (device != 0) {
    SetContextDevice(context, device);
    return 0;
  }
  ReleaseContextObjects(context);
  return kScardNoSmartcard;
}

void ReleaseContextObjects(ProviderContext& context) {
  // The exchange lets exactly one caller through, even if two arrive together; the others return
  // without waiting for the release to finish.
  if (context.TornDown.exchange(true)) return;
  const std::uint16_t owner = context.ContextNumber;
  for (CertCache cache : {CertCache::Signature, CertCache::Exchange})
    if (const CertRef entry = FindCertEntry(cache, owner)) UnlinkCertEntry(cache, *entry);
  for (const HashRef& hash : TakeHashesOwnedBy(owner))
    if (hash->SoftwareHash != 0) software::DestroyHash(hash->SoftwareHash);
  // Software hashes and keys go before the software provider is released below, because their
  // handles are no longer valid after that.
  for (const KeyRef& key : TakeKeysOwnedBy(KeyList::Session, owner))
    if (key->SoftwareKey != 0) software::DestroyKey(key->SoftwareKey);
  for (KeyList list : {KeyList::Signature, KeyList::Exchange, KeyList::Unlisted}) {
    // Keys in these three lists can hold a software copy of the public key as well as token
    // references, so both are let go.
    for (const KeyRef& key : TakeKeysOwnedBy(list, owner)) {
      if (key->SoftwarePublicKey != 0) software::DestroyKey(key->SoftwarePublicKey);
      DestroyTokenKey(*key);
    }
  }
  UnlinkContext(context);
  if (context.SoftwareExchangeKey != 0) software::DestroyKey(context.SoftwareExchangeKey);
  if (context.SoftwareProvider != 0) software::ReleaseContext(context.SoftwareProvider);
  // The provider has been released by now; its handle value serves only to match the owner of list
  // entries.
  ReleaseOwnedDevices(context.SoftwareProvider);
}

void ReleaseOwnedDevices(SoftwareHandle owner) {
  for (OpenDevice& entry : TakeOrHandOverOpenDevices(owner)) {
    SecureWipe(entry.DeviceName, sizeof entry.DeviceName);
    SecureWipe(entry.SerialNumber, sizeof entry.SerialNumber);
    DropProofOf(entry.Device);
    if (entry.Device != 0) VelCSP_CloseDev(entry.Device);
    entry.Device = 0;
    entry.Owner = 0;
  }
}
}  // namespace vel
