// The provider's registries: the handle table that maps caller-visible
// handles to records, and the eight process-wide lists (contexts, the two
// certificate caches, hashes, session keys, the two key-pair lists, open
// devices). One in-process lock guards all of them; it is held only inside
// these functions, never across token I/O, the token lock or a dialog.
//
// A handle carries a type tag, a slot index and the slot's generation; a
// lookup checks all three under the lock, so a released, foreign or forged
// value finds nothing. A value is never handed out twice.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "provider/records.h"

namespace vel {
// ---- contexts
// Appends the context to the context list (number = last + 1, or 1), issues
// its handle and stores it in the record. 0 when the table is full.
ProviderHandle RegisterContext(const ContextRef& context);
// The context behind a live provider handle (listed or torn down), or null.
ContextRef LookupContext(ProviderHandle handle);
// Takes the context out of the context list; its handle stays live.
bool UnlinkContext(const ProviderContext& context);
// The handle dies: every later lookup of it fails. False when it was not live.
bool RetireContextHandle(const ProviderContext& context);
// The listed contexts bound to this container of the token with this serial.
std::vector<ContextRef> ContextsOnContainer(const char* serial, const char* containerName);
// Every listed context on this serial forgets the PIN it held: its
// PIN-verified flag, the PIN typed in it and a PIN given to it.
void ForgetPinsOfSerial(const char* serial);
// Number of listed contexts and their numbers in list order (for tests and checks).
std::vector<std::uint16_t> ListedContextNumbers();

// ---- keys
// Unlisted holds bare public keys, which belong to no list of their own.
enum class KeyList { Session, Signature, Exchange, Unlisted };
// Appends (numbering as for contexts, except for Unlisted) and issues the
// handle, stored in the record. 0 when the table is full.
ProviderHandle AppendKey(KeyList list, const KeyRef& key);
KeyRef LookupKey(ProviderHandle handle);
// Takes this record out of its list and retires its handle; false when it
// was not there.
bool UnlinkKey(KeyList list, const KeyObject& key);
// Unlinks every key of the list owned by that context number and retires
// their handles; the records come back so the caller can release what they hold.
std::vector<KeyRef> TakeKeysOwnedBy(KeyList list, std::uint16_t owner);

// ---- hashes
ProviderHandle AppendHash(const HashRef& hash);
HashRef LookupHash(ProviderHandle handle);
bool UnlinkHash(const HashObject& hash);
std::vector<HashRef> TakeHashesOwnedBy(std::uint16_t owner);

// ---- certificate caches (one per key spec)
enum class CertCache { Signature, Exchange };
CertRef FindCertEntry(CertCache cache, std::uint16_t owner);
// Appends, then writes the owner's number into the entry.
void AppendCertEntry(CertCache cache, const CertRef& entry, std::uint16_t owner);
bool UnlinkCertEntry(CertCache cache, const CertCacheEntry& entry);

// ---- open devices (at most one per serial; copies in and out)
std::optional<OpenDevice> FindOpenDevice(const char* serial);
void AppendOpenDevice(const OpenDevice& entry);
// Replaces the entry with the same serial; false when there is none.
bool RewriteOpenDevice(const OpenDevice& entry);
// Stores the handle in the entry for the serial, if there is one.
void SetOpenDeviceHandle(const char* serial, DeviceHandle device);
bool UnlinkOpenDevice(const char* serial);
// The entries whose owner is this software provider pass to another listed
// context on the same serial, where there is one; the others are unlinked
// and returned, to be closed.
std::vector<OpenDevice> TakeOrHandOverOpenDevices(SoftwareHandle owner);
std::vector<OpenDevice> ListedOpenDevices();

// Counts of every list and of the live handles, for leak checks in tests.
struct RegistryCounts {
  int contexts, signatureCerts, exchangeCerts, hashes, sessionKeys, exchangeKeys,
      signatureKeys, unlistedKeys, openDevices, liveHandles;
};
RegistryCounts CountRegistries();
}  // namespace vel
