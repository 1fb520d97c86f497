// Memory protection of the module: the system's same-process encryption.
#include "platform/memory_protect.h"

#include <windows.h>
#include <dpapi.h>

namespace vel {
static_assert(kProtectBlockSize == CRYPTPROTECTMEMORY_BLOCK_SIZE, "the system's block size");

namespace {
bool Usable(const void* data, std::size_t size) {
  return data != nullptr && size != 0 && size % kProtectBlockSize == 0;
}
}  // namespace

bool ProtectMemory(void* data, std::size_t size) {
  return Usable(data, size) &&
         CryptProtectMemory(data, static_cast<DWORD>(size), CRYPTPROTECTMEMORY_SAME_PROCESS);
}

bool UnprotectMemory(void* data, std::size_t size) {
  return Usable(data, size) &&
         CryptUnprotectMemory(data, static_cast<DWORD>(size), CRYPTPROTECTMEMORY_SAME_PROCESS);
}
}  // namespace vel
