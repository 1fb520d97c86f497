// The last signature made in the process, kept for a few seconds. crypt32
// signs the same hash twice for one message (its size query, then the
// message), and a program may acquire a context of its own for each call:
// the user typed the PIN once for exactly that signature, so the second
// request is answered from here, without a dialog or a token command. PKCS #1
// v1.5 signatures are deterministic; the process holds these bytes already.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vel {
constexpr std::uint64_t kKeptSignatureMs = 10000;

// What a signature was made of: the token key (token, container, key spec)
// and the signed hash (padding algorithm and value).
struct SignatureKey {
  std::string serial;
  std::string container;
  std::uint32_t keySpec = 0;
  std::uint32_t algorithm = 0;
  std::vector<std::uint8_t> value;
};

// Keeps this signature in place of the one before; now is a monotonic time
// in milliseconds.
void KeepSignature(const SignatureKey& key, const std::uint8_t* signature, std::size_t length,
                   std::uint64_t now);
// The kept signature of exactly this key when it was made less than
// kKeptSignatureMs before now; a kept one that is older is wiped.
bool FindKeptSignature(const SignatureKey& key, std::uint64_t now,
                       std::vector<std::uint8_t>* signature);
// Wipes the kept signature made on the token with this serial, or any (null).
void WipeKeptSignature(const char* serial);
}  // namespace vel
