// propagate / unpropagate: the certificates of the token's container that the
// provider serves in the current user's MY store, each with CERT_KEY_PROV_INFO_PROP_ID naming this
// provider, its container and key spec, so that any CryptoAPI program finds
// the token's key for it; and exactly those taken out again.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <functional>
#include <string>

#include "provider/acquire.h"
#include "provider/registration.h"
#include "tools/tokentool/commands.h"

namespace tokentool {
namespace {
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

class UserStore {
 public:
  UserStore()
      : store_(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                             L"MY")) {}
  // Changes reach the registry when they are committed.
  ~UserStore() {
    if (store_ == nullptr) return;
    CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store_, 0);
  }
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;
  HCERTSTORE Get() const { return store_; }

 private:
  HCERTSTORE store_;
};

struct TokenCertificate {
  std::wstring container;
  DWORD keySpec;
  Bytes der;
};

std::wstring Wide(const std::string& text) {
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string SubjectOf(PCCERT_CONTEXT certificate) {
  char name[256] = {};
  CertGetNameStringA(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, sizeof name);
  return name;
}

// The certificates of the container the provider serves, signature pair
// first. Whatever name a program asks for, the provider opens the container
// kDefaultContainerName: the keys of other containers cannot be reached
// through CryptoAPI, so their certificates would lead programs nowhere.
int TokenCertificates(const LockedToken& token, bool noteSkipped,
                      std::vector<TokenCertificate>* certificates) {
  std::vector<NamedContainer> containers;
  if (const int status = ListContainers(token, &containers); status != kExitOk) return status;
  for (const NamedContainer& container : containers) {
    if (container.name != vel::kDefaultContainerName) {
      if (noteSkipped)
        Note("container \"%s\" skipped: the provider reaches only \"%s\"", container.name.c_str(),
             vel::kDefaultContainerName);
      continue;
    }
    for (const bool exchange : {false, true}) {
      Bytes der;
      const int status = ReadContainerCertificate(token, container.record, exchange, &der);
      if (status == kExitNotFound) continue;
      if (status != kExitOk) return status;
      certificates->push_back(
          {Wide(container.name), exchange ? DWORD{AT_KEYEXCHANGE} : DWORD{AT_SIGNATURE}, der});
    }
  }
  if (certificates->empty())
    return Fail(kExitNotFound, "the container \"%s\" holds no certificate",
                vel::kDefaultContainerName);
  return kExitOk;
}

// True when the store's copy names this provider with the container and key spec.
bool NamesTokenKey(PCCERT_CONTEXT certificate, const TokenCertificate& wanted) {
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
    return false;
  Bytes buffer(size);
  if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(),
                                         &size))
    return false;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  return info->pwszProvName != nullptr && info->pwszContainerName != nullptr &&
         std::wstring(info->pwszProvName) == Wide(vel::kProviderName) &&
         info->pwszContainerName == wanted.container && info->dwKeySpec == wanted.keySpec;
}

using StoreStep = std::function<int(HCERTSTORE store, const TokenCertificate& certificate)>;

int ForEachCertificate(const ModuleApi& api, const Options& options, bool noteSkipped,
                       const StoreStep& step) {
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  std::vector<TokenCertificate> certificates;
  if (const int status = TokenCertificates(token, noteSkipped, &certificates); status != kExitOk)
    return status;
  UserStore store;
  if (store.Get() == nullptr)
    return Fail(kExitFailure, "the user's MY store cannot be opened (error %lu)",
                static_cast<unsigned long>(GetLastError()));
  for (const TokenCertificate& certificate : certificates)
    if (const int status = step(store.Get(), certificate); status != kExitOk) return status;
  return kExitOk;
}

int Propagate(HCERTSTORE store, const TokenCertificate& certificate) {
  PCCERT_CONTEXT added = nullptr;
  if (!CertAddEncodedCertificateToStore(store, kEncoding, certificate.der.data(),
                                        static_cast<DWORD>(certificate.der.size()),
                                        CERT_STORE_ADD_REPLACE_EXISTING, &added))
    return Fail(kExitFailure, "a certificate of \"%ls\" was not taken into the store (error %lu)",
                certificate.container.c_str(), static_cast<unsigned long>(GetLastError()));
  std::wstring provider = Wide(vel::kProviderName);
  CRYPT_KEY_PROV_INFO info = {};
  info.pwszContainerName = const_cast<wchar_t*>(certificate.container.c_str());
  info.pwszProvName = provider.data();
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = certificate.keySpec;
  const bool named = CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
  const std::string subject = SubjectOf(added);
  if (!named) {
    CertDeleteCertificateFromStore(added);  // a copy without its key is of no use
    return Fail(kExitFailure, "the key of \"%s\" could not be named (error %lu)", subject.c_str(),
                static_cast<unsigned long>(GetLastError()));
  }
  CertFreeCertificateContext(added);
  std::printf("propagated \"%s\" (container \"%ls\", %s key)\n", subject.c_str(),
              certificate.container.c_str(),
              certificate.keySpec == AT_SIGNATURE ? "signature" : "exchange");
  return kExitOk;
}

// Only a copy that names this provider with the same container and key spec
// is ours: the same certificate bound to another key stays.
int Unpropagate(HCERTSTORE store, const TokenCertificate& certificate) {
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(kEncoding, certificate.der.data(),
                                                       static_cast<DWORD>(certificate.der.size()));
  if (wanted == nullptr) return kExitOk;  // not a certificate, so never propagated
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, wanted, nullptr);
  CertFreeCertificateContext(wanted);
  if (found == nullptr) return kExitOk;
  if (!NamesTokenKey(found, certificate)) {
    CertFreeCertificateContext(found);
    return kExitOk;
  }
  const std::string subject = SubjectOf(found);
  if (!CertDeleteCertificateFromStore(found))  // frees found
    return Fail(kExitFailure, "\"%s\" could not be taken out of the store (error %lu)",
                subject.c_str(), static_cast<unsigned long>(GetLastError()));
  std::printf("removed \"%s\" (container \"%ls\")\n", subject.c_str(),
              certificate.container.c_str());
  return kExitOk;
}
}  // namespace

int CommandPropagate(const ModuleApi& api, const Options& options) {
  return ForEachCertificate(api, options, true, Propagate);
}

int CommandUnpropagate(const ModuleApi& api, const Options& options) {
  return ForEachCertificate(api, options, false, Unpropagate);
}
}  // namespace tokentool
