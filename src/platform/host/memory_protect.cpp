// Memory protection of the test tiers: XOR with a pad drawn once per process
// from the system generator, which changes every byte without a key store.
#include "platform/memory_protect.h"

#include <cstdint>
#include <mutex>

#include "platform/system.h"

namespace vel {
namespace {
constexpr std::size_t kPadSize = 64;
std::uint8_t pad[kPadSize];
std::once_flag padOnce;
bool padReady = false;

bool ApplyPad(void* data, std::size_t size) {
  if (data == nullptr || size == 0 || size % kProtectBlockSize != 0) return false;
  std::call_once(padOnce, [] { padReady = OsRandom(pad, kPadSize); });
  if (!padReady) return false;
  auto* bytes = static_cast<std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) bytes[i] ^= pad[i % kPadSize];
  return true;
}
}  // namespace

bool ProtectMemory(void* data, std::size_t size) { return ApplyPad(data, size); }
bool UnprotectMemory(void* data, std::size_t size) { return ApplyPad(data, size); }
}  // namespace vel
