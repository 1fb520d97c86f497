// Seam: in-place protection of secrets kept in memory for the life of the
// process. win32: CryptProtectMemory for the same process, or triple DES
// under a per-process random key where the system lacks it (XP); host: a
// per-process random pad, so that tests see the bytes really change.
#pragma once
#include <cstddef>

namespace vel {
constexpr std::size_t kProtectBlockSize = 16;

// size must be a non-zero multiple of kProtectBlockSize; false when it is
// not or the system refuses, and the bytes are then unchanged.
bool ProtectMemory(void* data, std::size_t size);
bool UnprotectMemory(void* data, std::size_t size);
}  // namespace vel
