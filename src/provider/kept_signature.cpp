#include "provider/kept_signature.h"

#include <mutex>

#include "support/wipe.h"

namespace vel {
namespace {
struct Kept {
  SignatureKey key;
  std::vector<std::uint8_t> signature;
  std::uint64_t madeAt = 0;
  bool present = false;
};

std::mutex keptMutex;
Kept kept;

bool SameKey(const SignatureKey& a, const SignatureKey& b) {
  return a.serial == b.serial && a.container == b.container && a.keySpec == b.keySpec &&
         a.algorithm == b.algorithm && a.value == b.value;
}

void Wipe() {
  SecureWipe(kept.signature.data(), kept.signature.size());
  kept = Kept{};
}
}  // namespace

void KeepSignature(const SignatureKey& key, const std::uint8_t* signature, std::size_t length,
                   std::uint64_t now) {
  std::lock_guard<std::mutex> hold(keptMutex);
  Wipe();
  kept.key = key;
  kept.signature.assign(signature, signature + length);
  kept.madeAt = now;
  kept.present = true;
}

bool FindKeptSignature(const SignatureKey& key, std::uint64_t now,
                       std::vector<std::uint8_t>* signature) {
  std::lock_guard<std::mutex> hold(keptMutex);
  if (!kept.present) return false;
  if (now < kept.madeAt || now - kept.madeAt >= kKeptSignatureMs) {
    Wipe();
    return false;
  }
  if (!SameKey(kept.key, key)) return false;
  *signature = kept.signature;
  return true;
}

void WipeKeptSignature(const char* serial) {
  std::lock_guard<std::mutex> hold(keptMutex);
  if (serial == nullptr || kept.key.serial == serial) Wipe();
}
}  // namespace vel
