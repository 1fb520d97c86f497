// The user-PIN cache: four entries keyed by token serial, PINs kept protected
// in memory and readable only for the moment of use.
#include <cstring>

#include "platform/memory_protect.h"
#include "support/wipe.h"
#include "token/pin.h"

namespace vel {
// Remembers PINs by token serial, so that a later operation need not ask for them. A store builds
// the protected form in a local buffer and picks an entry only once that has worked; a lookup
// unprotects a copy, so the entry itself stays protected. A zero first serial byte marks an entry
// as free.
PinCacheEntry PinCache[kPinCacheEntries];
bool CachedPinUsable = true;

namespace {
bool HoldsSerial(const PinCacheEntry& entry, const char* serial) {
  // The first test keeps an empty serial from matching a free entry, since strncmp finds two empty
  // strings equal.
  return entry.Serial[0] != '\0' && std::strncmp(entry.Serial, serial, kPinSerialSize) == 0;
}

PinCacheEntry* FindEntry(const char* serial) {
  for (PinCacheEntry& entry : PinCache)
    if (HoldsSerial(entry, serial)) return &entry;
  return nullptr;
}

// The serial's entry, else the first free one, else entry 0.
PinCacheEntry& EntryForStore(const char* serial) {
  // Reusing the serial's own entry keeps one PIN per serial, so clearing by serial leaves no older
  // copy behind.
  if (PinCacheEntry* entry = FindEntry(serial)) return *entry;
  for (PinCacheEntry& entry : PinCache)
    if (entry.Serial[0] == '\0') return entry;
  return PinCache[0];
}
}  // namespace

int PinCacheLookup(const char* serial, char* pin) {
  if (serial == nullptr || pin == nullptr) return -1;
  const PinCacheEntry* entry = FindEntry(serial);
  if (entry == nullptr) return -1;
  std::uint8_t clear[kPinFieldSize];
  std::memcpy(clear, entry->Pin, sizeof clear);
  const bool readable = UnprotectMemory(clear, sizeof clear);
  if (readable) {
    clear[kPinMaxLength] = 0;
    std::memcpy(pin, clear, sizeof clear);
  }
  SecureWipe(clear, sizeof clear);
  return readable ? 0 : -1;
}

int PinCacheStore(const char* serial, const char* pin, int length) {
  if (serial == nullptr || pin == nullptr || length < 0 || length > kPinMaxLength) return -1;
  // The terminator must lie within kPinSerialSize bytes; the copy below leaves it out and relies
  // on the zeroed field.
  const void* serialEnd = std::memchr(serial, '\0', kPinSerialSize);
  if (serial[0] == '\0' || serialEnd == nullptr) return -1;
  std::uint8_t sealed[kPinFieldSize] = {};
  std::memcpy(sealed, pin, static_cast<std::size_t>(length));
  // Done before an entry is chosen, so a failure here leaves the cache as it was.
  if (!ProtectMemory(sealed, sizeof sealed)) {
    SecureWipe(sealed, sizeof sealed);
    return -1;
  }
  PinCacheEntry& entry = EntryForStore(serial);
  std::memset(entry.Serial, 0, sizeof entry.Serial);
  std::memcpy(entry.Serial, serial, static_cast<const char*>(serialEnd) - serial);
  std::memcpy(entry.Pin, sealed, sizeof sealed);
  SecureWipe(sealed, sizeof sealed);
  return 0;
}

void WipePinCache() { SecureWipe(PinCache, sizeof PinCache); }
}  // namespace vel

VEL_API int VEL_WINAPI ClearPinFromMem(const char* serial) {
  using namespace vel;
  if (serial == nullptr) {
    WipePinCache();
    return 0;
  }
  PinCacheEntry* entry = FindEntry(serial);
  if (entry == nullptr) return -1;
  SecureWipe(entry, sizeof *entry);
  return 0;
}
