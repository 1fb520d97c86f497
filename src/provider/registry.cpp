// The handle table and the eight lists, all under the registry lock.
#include "provider/registry.h"

#include <algorithm>
#include <cstring>

#include "provider/registry_lock.h"

namespace vel {
namespace {
// Values start at 1, so the tag bits of an issued handle are never all zero and 0 stays free to
// mean failure.
enum class HandleKind : std::uint32_t { Provider = 1, Key = 2, Hash = 3 };

// Handle layout: tag in bits 30-31, generation in bits 16-29, slot index in
// bits 0-15. A slot whose generation is used up is never reused, so no value
// comes back for a new object.
constexpr int kTagShift = 30;
constexpr int kGenerationShift = 16;
constexpr std::uint32_t kGenerationLimit = 0x3FFF;
// As many slots as a 16-bit index can address.
constexpr std::uint32_t kSlotLimit = 0x10000;

// The record's type is erased; kind tells which type the pointer may be cast back to.
struct Slot {
  HandleKind kind{};
  std::uint32_t generation = 0;  // of the record in it, or of the last one
  std::shared_ptr<void> record;  // empty = free
};

// Never shrinks, so an index inside a handle keeps naming the same slot. freeSlots holds the
// indexes of empty slots that may be used again.
std::vector<Slot> slots;
std::vector<std::uint32_t> freeSlots;

// Needs the registry lock held by the caller. Returns 0 when no slot is free and the table is
// full.
ProviderHandle IssueHandle(HandleKind kind, std::shared_ptr<void> record) {
  std::uint32_t index;
  if (!freeSlots.empty()) {
    index = freeSlots.back();
    freeSlots.pop_back();
  } else {
    if (slots.size() >= kSlotLimit) return 0;
    index = static_cast<std::uint32_t>(slots.size());
    slots.emplace_back();
  }
  Slot& slot = slots[index];
  // Raised on every issue, so an old handle to a reused slot no longer matches. The first handle
  // of a slot has generation 1.
  ++slot.generation;
  slot.kind = kind;
  slot.record = std::move(record);
  // A key in slot 5 with generation 1 becomes 0x80000000 | 0x10000 | 5 = 0x80010005.
  return (static_cast<ProviderHandle>(kind) << kTagShift) |
         (static_cast<ProviderHandle>(slot.generation) << kGenerationShift) | index;
}

// The pointer is good only under the lock and until the next IssueHandle, which may reallocate the
// table.
Slot* FindSlot(HandleKind kind, ProviderHandle handle) {
  // The shifted value is compared unmasked, so a 64-bit handle with bits set above bit 31 is
  // refused.
  if ((handle >> kTagShift) != static_cast<ProviderHandle>(kind)) return nullptr;
  const std::uint32_t index = static_cast<std::uint32_t>(handle & 0xFFFF);
  const std::uint32_t generation =
      static_cast<std::uint32_t>((handle >> kGenerationShift) & kGenerationLimit);
  if (index >= slots.size()) return nullptr;
  Slot& slot = slots[index];
  // Rejects retired handles, whose slot is empty or already holds a later generation.
  if (!slot.record || slot.kind != kind || slot.generation != generation) return nullptr;
  return &slot;
}

bool RetireHandle(HandleKind kind, ProviderHandle handle) {
  Slot* slot = FindSlot(kind, handle);
  if (slot == nullptr) return false;
  // Drops the table's reference only; lists and running calls may still hold the record.
  slot->record.reset();
  // A slot that has reached generation 16383 stays empty for good, since one more step would not
  // fit the 14 bits.
  if (slot->generation < kGenerationLimit)
    freeSlots.push_back(static_cast<std::uint32_t>(slot - slots.data()));
  return true;
}

template <typename Record>
std::shared_ptr<Record> Lookup(HandleKind kind, ProviderHandle handle) {
  // The reference is copied while the lock is held, so the record cannot be freed between finding
  // it and returning it. The cast is sound because FindSlot has matched the kind.
  RegistryLockHold hold;
  Slot* slot = FindSlot(kind, handle);
  return slot == nullptr ? nullptr : std::static_pointer_cast<Record>(slot->record);
}

// A process-wide list in link order.
template <typename Record>
using List = std::vector<std::shared_ptr<Record>>;

// One more than the last entry's number, or 1 for an empty list; it must run before the new entry
// is linked. Numbers can come back: with 1, 2, 3 listed and 3 unlinked, the next is 3 again.
template <typename Record, typename Number>
Number NextNumber(const List<Record>& list, Number Record::*field) {
  return list.empty() ? Number{1} : static_cast<Number>(list.back().get()->*field + 1);
}

// Matches by address, not by content, and keeps the order of the rest. False means the record was
// not in this list.
template <typename Record>
bool Unlink(List<Record>& list, const Record& record) {
  const auto at = std::find_if(list.begin(), list.end(),
                               [&](const auto& entry) { return entry.get() == &record; });
  if (at == list.end()) return false;
  list.erase(at);
  return true;
}

template <typename Record>
List<Record> TakeOwnedBy(List<Record>& list, std::uint16_t owner, HandleKind kind) {
  List<Record> taken;
  auto keep = list.begin();
  // Compacts in place: keep trails behind the scan and receives the entries that stay. Owners 1,
  // 2, 1, 3 with owner 1 taken leave 2, 3 in that order. While nothing has been taken an entry is
  // moved onto itself, which leaves a shared_ptr unchanged.
  for (auto& entry : list) {
    if (entry->Owner == owner) {
      // Must precede the move, which empties entry. Retiring under the same lock means no thread
      // can look up a record that has been taken.
      RetireHandle(kind, entry->Handle);
      taken.push_back(std::move(entry));
    } else {
      *keep++ = std::move(entry);
    }
  }
  list.erase(keep, list.end());
  return taken;
}

// Case-sensitive, and bounded by the field size for text that fills its field without a
// terminator.
bool SameText(const char* a, const char* b, std::size_t size) {
  return std::strncmp(a, b, size) == 0;
}

// Shared by all threads; the functions below take the registry lock before touching these lists.
List<ProviderContext> contexts;
List<CertCacheEntry> signatureCerts;
List<CertCacheEntry> exchangeCerts;
List<HashObject> hashes;
List<KeyObject> sessionKeys;
List<KeyObject> exchangeKeys;
List<KeyObject> signatureKeys;
List<KeyObject> unlistedKeys;
std::vector<OpenDevice> openDevices;

// A value outside the enumeration also ends up in the unlisted keys.
List<KeyObject>& KeysOf(KeyList list) {
  switch (list) {
    case KeyList::Session: return sessionKeys;
    case KeyList::Signature: return signatureKeys;
    case KeyList::Exchange: return exchangeKeys;
    case KeyList::Unlisted: break;
  }
  return unlistedKeys;
}

List<CertCacheEntry>& CertsOf(CertCache cache) {
  return cache == CertCache::Signature ? signatureCerts : exchangeCerts;
}

// The first entry with that serial number. The iterator is valid only while the lock is held and
// the list is unchanged.
std::vector<OpenDevice>::iterator FindDevice(const char* serial) {
  return std::find_if(openDevices.begin(), openDevices.end(), [&](const OpenDevice& entry) {
    return SameText(entry.SerialNumber, serial, kSerialField);
  });
}
}  // namespace

// ---- contexts

ProviderHandle RegisterContext(const ContextRef& context) {
  RegistryLockHold hold;
  // The handle comes first because it is the step that can report failure: on 0 neither the
  // context nor the list has been changed.
  const ProviderHandle handle = IssueHandle(HandleKind::Provider, context);
  if (handle == 0) return 0;
  context->ContextNumber = NextNumber(contexts, &ProviderContext::ContextNumber);
  context->Handle = handle;
  contexts.push_back(context);
  return handle;
}

ContextRef LookupContext(ProviderHandle handle) {
  return Lookup<ProviderContext>(HandleKind::Provider, handle);
}

// Leaves the handle alive: LookupContext still finds the context until RetireContextHandle is
// called, so a context that was torn down can still be released by its caller.
bool UnlinkContext(const ProviderContext& context) {
  RegistryLockHold hold;
  return Unlink(contexts, context);
}

bool RetireContextHandle(const ProviderContext& context) {
  RegistryLockHold hold;
  return RetireHandle(HandleKind::Provider, context.Handle);
}

std::vector<ContextRef> ContextsOnContainer(const char* serial, const char* containerName) {
  RegistryLockHold hold;
  std::vector<ContextRef> found;
  for (const auto& context : contexts)
    if (SameText(context->SerialNumber, serial, kSerialField) &&
        SameText(context->ContainerName, containerName, kContainerNameField))
      found.push_back(context);
  return found;
}

void ForgetPinsOfSerial(const char* serial) {
  RegistryLockHold hold;
  for (const auto& context : contexts) {
    if (!SameText(context->SerialNumber, serial, kSerialField)) continue;
    context->PinVerified = 0;
    context->HoldsPin = false;
    context->PinForPrivateKey = false;
  }
}

std::vector<std::uint16_t> ListedContextNumbers() {
  RegistryLockHold hold;
  std::vector<std::uint16_t> numbers;
  for (const auto& context : contexts) numbers.push_back(context->ContextNumber);
  return numbers;
}

// ---- keys

ProviderHandle AppendKey(KeyList list, const KeyRef& key) {
  RegistryLockHold hold;
  const ProviderHandle handle = IssueHandle(HandleKind::Key, key);
  if (handle == 0) return 0;
  List<KeyObject>& keys = KeysOf(list);
  // Unlisted keys get no number here and keep the one they came with.
  if (list != KeyList::Unlisted) key->KeyNumber = NextNumber(keys, &KeyObject::KeyNumber);
  key->Handle = handle;
  keys.push_back(key);
  return handle;
}

KeyRef LookupKey(ProviderHandle handle) { return Lookup<KeyObject>(HandleKind::Key, handle); }

bool UnlinkKey(KeyList list, const KeyObject& key) {
  RegistryLockHold hold;
  // The list must be the one the key was appended to. Of two threads unlinking the same key, just
  // one gets true.
  if (!Unlink(KeysOf(list), key)) return false;
  // The slot still holds a reference at this point, so key remains valid after leaving the list.
  RetireHandle(HandleKind::Key, key.Handle);
  return true;
}

// The caller receives the last listed references and can release the key material after the lock
// is dropped.
std::vector<KeyRef> TakeKeysOwnedBy(KeyList list, std::uint16_t owner) {
  RegistryLockHold hold;
  return TakeOwnedBy(KeysOf(list), owner, HandleKind::Key);
}

// ---- hashes

ProviderHandle AppendHash(const HashRef& hash) {
  RegistryLockHold hold;
  const ProviderHandle handle = IssueHandle(HandleKind::Hash, hash);
  if (handle == 0) return 0;
  hash->HashNumber = NextNumber(hashes, &HashObject::HashNumber);
  hash->Handle = handle;
  hashes.push_back(hash);
  return handle;
}

HashRef LookupHash(ProviderHandle handle) { return Lookup<HashObject>(HandleKind::Hash, handle); }

bool UnlinkHash(const HashObject& hash) {
  RegistryLockHold hold;
  if (!Unlink(hashes, hash)) return false;
  RetireHandle(HandleKind::Hash, hash.Handle);
  return true;
}

std::vector<HashRef> TakeHashesOwnedBy(std::uint16_t owner) {
  RegistryLockHold hold;
  return TakeOwnedBy(hashes, owner, HandleKind::Hash);
}

// ---- certificate caches

CertRef FindCertEntry(CertCache cache, std::uint16_t owner) {
  RegistryLockHold hold;
  for (const auto& entry : CertsOf(cache))
    if (entry->Owner == owner) return entry;
  return nullptr;
}

void AppendCertEntry(CertCache cache, const CertRef& entry, std::uint16_t owner) {
  RegistryLockHold hold;
  CertsOf(cache).push_back(entry);
  // Set under the same lock as the append, so FindCertEntry cannot see the entry without its
  // owner.
  entry->Owner = owner;
}

bool UnlinkCertEntry(CertCache cache, const CertCacheEntry& entry) {
  RegistryLockHold hold;
  return Unlink(CertsOf(cache), entry);
}

// ---- open devices

std::optional<OpenDevice> FindOpenDevice(const char* serial) {
  RegistryLockHold hold;
  const auto at = FindDevice(serial);
  if (at == openDevices.end()) return std::nullopt;
  // A copy, so changing it does not touch the list; use RewriteOpenDevice or SetOpenDeviceHandle
  // for that.
  return *at;
}

void AppendOpenDevice(const OpenDevice& entry) {
  RegistryLockHold hold;
  // Does not look for an existing entry. With two of the same serial number, lookups find the
  // earlier one.
  openDevices.push_back(entry);
}

bool RewriteOpenDevice(const OpenDevice& entry) {
  RegistryLockHold hold;
  const auto at = FindDevice(entry.SerialNumber);
  if (at == openDevices.end()) return false;
  *at = entry;
  return true;
}

void SetOpenDeviceHandle(const char* serial, DeviceHandle device) {
  RegistryLockHold hold;
  const auto at = FindDevice(serial);
  // An unknown serial number is ignored without notice.
  if (at != openDevices.end()) at->Device = device;
}

bool UnlinkOpenDevice(const char* serial) {
  RegistryLockHold hold;
  const auto at = FindDevice(serial);
  if (at == openDevices.end()) return false;
  openDevices.erase(at);
  return true;
}

std::vector<OpenDevice> TakeOrHandOverOpenDevices(SoftwareHandle owner) {
  RegistryLockHold hold;
  std::vector<OpenDevice> taken;
  std::vector<OpenDevice> kept;
  for (OpenDevice entry : openDevices) {
    if (entry.Owner == owner) {
      const auto user = std::find_if(contexts.begin(), contexts.end(), [&](const auto& context) {
        return context->SoftwareProvider != owner &&
               SameText(context->SerialNumber, entry.SerialNumber, kSerialField);
      });
      if (user == contexts.end()) {
        taken.push_back(entry);
        continue;
      }
      entry.Owner = (*user)->SoftwareProvider;
    }
    kept.push_back(entry);
  }
  openDevices = std::move(kept);
  return taken;
}

std::vector<OpenDevice> ListedOpenDevices() {
  RegistryLockHold hold;
  return openDevices;
}

RegistryCounts CountRegistries() {
  RegistryLockHold hold;
  // Counts occupied slots, not handles ever issued. Certificate entries and devices have none,
  // while a context that is unlinked but not yet retired shows up only here.
  const int live = static_cast<int>(std::count_if(
      slots.begin(), slots.end(), [](const Slot& slot) { return slot.record != nullptr; }));
  return {static_cast<int>(contexts.size()),     static_cast<int>(signatureCerts.size()),
          static_cast<int>(exchangeCerts.size()), static_cast<int>(hashes.size()),
          static_cast<int>(sessionKeys.size()),   static_cast<int>(exchangeKeys.size()),
          static_cast<int>(signatureKeys.size()), static_cast<int>(unlistedKeys.size()),
          static_cast<int>(openDevices.size()),   live};
}
}  // namespace vel
