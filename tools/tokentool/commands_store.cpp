// propagate / unpropagate: the certificates of the token's container that the
// provider serves in the current user's MY store, bound to the token's keys
// (tools/common/cert_store.h), and exactly those taken out again.
#include <windows.h>

#include <cstdio>
#include <string>

#include "provider/acquire.h"
#include "tools/common/cert_store.h"
#include "tools/tokentool/commands.h"

namespace tokentool {
namespace {
using vel::tools::StoreFailure;
using vel::tools::StoreOutcome;
using vel::tools::TokenCertificate;

// Copies the token's certificates into the user's MY store or takes them out, with UpdateStore
// serving both directions. It collects the certificates from the locked token, lets the token go,
// and then has the cert_store functions change the store. Their outcome refers to certificates by
// index, so the list must keep its order until reporting is done. Changes already made are printed
// before a failure is reported, since a run can stop partway. Wide subject names are converted to
// the ANSI code page for these messages.
std::string Narrow(const std::wstring& text) {
  const int length = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                      nullptr, nullptr);
  return narrow;
}

// The certificates of the container the provider serves, signature pair first.
int TokenCertificates(const LockedToken& token, bool noteSkipped,
                      std::vector<TokenCertificate>* certificates) {
  std::vector<NamedContainer> containers;
  if (const int status = ListContainers(token, &containers); status != kExitOk) return status;
  for (const NamedContainer& container : containers) {
    // Containers the provider does not reach are left out, since programs could not use their keys
    // through it. UpdateStore passes add as noteSkipped, so only propagate mentions them.
    if (!vel::tools::ProviderReaches(container.name)) {
      if (noteSkipped)
        Note("container \"%s\" skipped: the provider reaches only \"%s\"", container.name.c_str(),
             vel::kDefaultContainerName);
      continue;
    }
    // false stands for the signature pair and true for the exchange pair, which gives the
    // signature-first order.
    for (const bool exchange : {false, true}) {
      Bytes der;
      const int status = ReadContainerCertificate(token, container.record, exchange, &der);
      // A pair without a certificate is normal and is passed over; a container with only a
      // signature certificate adds one entry. Other failures end the collection, so the store is
      // not changed from a partial list.
      if (status == kExitNotFound) continue;
      if (status != kExitOk) return status;
      certificates->push_back(vel::tools::PairCertificate(container.name, exchange, der));
    }
  }
  // An empty list is an error for both commands, so the store functions are not called with one.
  if (certificates->empty())
    return Fail(kExitNotFound, "the container \"%s\" holds no certificate",
                vel::kDefaultContainerName);
  return kExitOk;
}

const char* KeyName(DWORD keySpec) { return keySpec == AT_SIGNATURE ? "signature" : "exchange"; }

// Turns the failure an outcome carries into a message and an exit status. failedIndex is read for
// kNotAdded only; the removal and key failures name the certificate by its subject.
int ReportFailure(const StoreOutcome& outcome, const std::vector<TokenCertificate>& certificates) {
  const unsigned long error = outcome.error;
  const std::string subject = Narrow(outcome.failedSubject);
  switch (outcome.failure) {
    case StoreFailure::kStoreUnavailable:
      return Fail(kExitFailure, "the user's MY store cannot be opened (error %lu)", error);
    case StoreFailure::kNotAdded:
      return Fail(kExitFailure, "a certificate of \"%ls\" was not taken into the store (error %lu)",
                  certificates[outcome.failedIndex].container.c_str(), error);
    case StoreFailure::kKeyNotNamed:
      return Fail(kExitFailure, "the key of \"%s\" could not be named (error %lu)", subject.c_str(),
                  error);
    case StoreFailure::kNotRemoved:
      return Fail(kExitFailure, "\"%s\" could not be taken out of the store (error %lu)",
                  subject.c_str(), error);
    case StoreFailure::kNone:
      break;
  }
  return kExitOk;
}

int UpdateStore(const ModuleApi& api, const Options& options, bool add) {
  std::vector<TokenCertificate> certificates;
  {
    // This block ends the token's lifetime before the store step. certificates is declared outside
    // it because the store call and the report still use it.
    LockedToken token(api, options.token);
    if (token.Status() != kExitOk) return token.Status();
    if (const int status = TokenCertificates(token, add, &certificates); status != kExitOk)
      return status;
  }
  const StoreOutcome outcome = add ? vel::tools::RegisterCertificates(certificates)
                                   : vel::tools::UnregisterCertificates(certificates);
  for (const auto& change : outcome.changes) {
    // index counts in the list given to the store function, not in changes: if only the third
    // certificate changed, the single change has index 2.
    const TokenCertificate& certificate = certificates[change.index];
    const std::string subject = Narrow(change.subject);
    if (add)
      std::printf("propagated \"%s\" (container \"%ls\", %s key)\n", subject.c_str(),
                  certificate.container.c_str(), KeyName(certificate.keySpec));
    else
      std::printf("removed \"%s\" (container \"%ls\")\n", subject.c_str(),
                  certificate.container.c_str());
  }
  // Called after success as well, where kNone gives kExitOk.
  return ReportFailure(outcome, certificates);
}
}  // namespace

int CommandPropagate(const ModuleApi& api, const Options& options) {
  return UpdateStore(api, options, true);
}

int CommandUnpropagate(const ModuleApi& api, const Options& options) {
  return UpdateStore(api, options, false);
}
}  // namespace tokentool
