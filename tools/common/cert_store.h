// The token's certificates in the current user's MY store, each bound to the
// token's key by CERT_KEY_PROV_INFO_PROP_ID (this provider, the container,
// the key spec), so that any CryptoAPI program finds the key for it; and
// exactly those taken out again. The token tool (propagate, unpropagate)
// and the token manager both go through here.
#pragma once
#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vel::tools {
// A certificate of a key pair on the token.
struct TokenCertificate {
  std::wstring container;
  DWORD keySpec;  // AT_SIGNATURE or AT_KEYEXCHANGE
  std::vector<std::uint8_t> der;
};
// The certificate of the container's signature or exchange pair; the name
// is read in the system's code page, as the provider reads it.
TokenCertificate PairCertificate(const std::string& container, bool exchange,
                                 std::vector<std::uint8_t> der);

// Whatever name a program asks for, the provider opens one container: the
// keys of any other cannot be reached through CryptoAPI, so their
// certificates would lead programs nowhere.
bool ProviderReaches(const std::string& container);

enum class StoreFailure {
  kNone,
  kStoreUnavailable,  // the user's MY store cannot be opened
  kNotAdded,          // a certificate was not taken into the store
  kKeyNotNamed,       // its key could not be named (the copy is taken out again)
  kNotRemoved,        // a copy of ours could not be taken out
};

// A certificate that was added or taken out, with the subject's name.
struct StoreChange {
  std::size_t index;  // in the certificates given
  std::wstring subject;
};

struct StoreOutcome {
  std::vector<StoreChange> changes;  // in the order given, up to the failure
  StoreFailure failure = StoreFailure::kNone;
  DWORD error = 0;
  std::size_t failedIndex = 0;
  std::wstring failedSubject;  // empty when the failure came before a copy existed
  bool Succeeded() const { return failure == StoreFailure::kNone; }
};

// Adds each certificate (an existing copy is replaced) with its key named.
// Stops at the first failure; the certificates before it stay in the store.
StoreOutcome RegisterCertificates(std::span<const TokenCertificate> certificates);
// Takes out the copies that name this provider with the certificate's
// container and key spec; the same certificate bound to another key stays.
StoreOutcome UnregisterCertificates(std::span<const TokenCertificate> certificates);
// True while the store holds the certificate bound to its key on the token.
bool IsRegistered(const TokenCertificate& certificate);
}  // namespace vel::tools
