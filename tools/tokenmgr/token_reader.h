// Reading what the window shows of one token through the module's exports:
// its serial, the PIN flags and tries, and for each container its key pairs
// and their certificates. One sequence under the token lock.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/cert_store.h"
#include "tools/tokenmgr/cert_summary.h"
#include "tools/tokenmgr/token_view.h"
#include "tools/tokentool/module_api.h"

namespace tokenmgr {
using Bytes = std::vector<std::uint8_t>;

struct KeyPairInfo {
  bool keyPresent = false;
  Bytes certificate;               // DER; empty when the pair has none
  std::optional<CertFacts> facts;  // empty when the certificate cannot be decoded
};

struct ContainerInfo {
  std::string name;
  KeyPairInfo pairs[2];  // the signature pair, then the exchange pair
};

struct TokenDetails {
  std::string name;  // the device name
  std::string serial;
  PinFacts pin;
  std::vector<ContainerInfo> containers;
};

// True when the module has every export the manager calls.
bool HasManagerExports(const tokentool::ModuleApi& api);

enum class ReadResult { kRead, kRemoved, kFailed };
// Called before each container with its number (from 1) and the count.
using ReadProgress = std::function<void(int container, int count)>;
// kRemoved when the token left the device list before or during the read:
// nothing read then counts.
ReadResult ReadToken(const tokentool::ModuleApi& api, const std::string& name,
                     const ReadProgress& progress, TokenDetails* details);

// The certificates that programs can use through the provider, signature
// pair first.
std::vector<vel::tools::TokenCertificate> UsableCertificates(const TokenDetails& details);
}  // namespace tokenmgr
