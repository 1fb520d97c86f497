// Memory protection of the module: the system's same-process encryption
// where it exists (Vista on); on XP, triple DES in CBC mode under a key and
// IV drawn once per process from the system generator.
#include "platform/memory_protect.h"

#include <windows.h>
// after windows.h; only its constants are used, the functions are looked up
#include <dpapi.h>

#include <cstring>

#include "card/des.h"
#include "platform/system.h"
#include "platform/win32/system_procs.h"

namespace vel {
namespace {
static_assert(kProtectBlockSize == CRYPTPROTECTMEMORY_BLOCK_SIZE, "the system's block size");
static_assert(kProtectBlockSize % 8 == 0, "whole DES blocks");

struct OwnKey {
  std::uint8_t key[16];
  std::uint8_t iv[8];
  bool ready;
};

OwnKey DrawOwnKey() {
  OwnKey own{};
  own.ready = OsRandom(own.key, sizeof own.key) && OsRandom(own.iv, sizeof own.iv);
  return own;
}

bool CipherWithOwnKey(bool protect, void* data, std::size_t size) {
  static const OwnKey own = DrawOwnKey();
  if (!own.ready) return false;
  auto* bytes = static_cast<std::uint8_t*>(data);
  return Cal3DES(bytes, bytes, protect ? kDesCbcEncrypt : kDesCbcDecrypt, static_cast<int>(size),
                 own.key, own.key + 8, own.iv) == 0;
}

bool Usable(const void* data, std::size_t size) {
  return data != nullptr && size != 0 && size % kProtectBlockSize == 0;
}
}  // namespace

ProtectFunctions TransformingOnly(const ProtectFunctions& functions) {
  if (functions.protect == nullptr || functions.unprotect == nullptr) return {nullptr, nullptr};
  std::uint8_t probe[kProtectBlockSize] = {};
  std::uint8_t plain[kProtectBlockSize] = {};
  const bool sealed =
      functions.protect(probe, sizeof probe, CRYPTPROTECTMEMORY_SAME_PROCESS) != FALSE;
  const bool changed = sealed && std::memcmp(probe, plain, sizeof probe) != 0;
  const bool restored =
      changed && functions.unprotect(probe, sizeof probe, CRYPTPROTECTMEMORY_SAME_PROCESS) != FALSE &&
      std::memcmp(probe, plain, sizeof probe) == 0;
  return restored ? functions : ProtectFunctions{nullptr, nullptr};
}

ProtectFunctions FindProtectFunctions() {
  // Some systems (Wine among them) answer success and leave the bytes in the
  // clear; such a protection is no protection, and the process key serves.
  return TransformingOnly({SystemFunction<CryptMemoryFn>(L"crypt32.dll", "CryptProtectMemory"),
                           SystemFunction<CryptMemoryFn>(L"crypt32.dll", "CryptUnprotectMemory")});
}

bool ProtectWith(const ProtectFunctions& functions, bool protect, void* data, std::size_t size) {
  if (!Usable(data, size)) return false;
  if (functions.protect == nullptr || functions.unprotect == nullptr) {
    return CipherWithOwnKey(protect, data, size);
  }
  const CryptMemoryFn system = protect ? functions.protect : functions.unprotect;
  return system(data, static_cast<DWORD>(size), CRYPTPROTECTMEMORY_SAME_PROCESS) != FALSE;
}

namespace {
const ProtectFunctions& SystemProtection() {
  static const ProtectFunctions functions = FindProtectFunctions();
  return functions;
}
}  // namespace

bool ProtectMemory(void* data, std::size_t size) {
  return ProtectWith(SystemProtection(), true, data, size);
}

bool UnprotectMemory(void* data, std::size_t size) {
  return ProtectWith(SystemProtection(), false, data, size);
}
}  // namespace vel
