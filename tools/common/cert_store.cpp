// The user's MY store and the token's certificates in it.
#include "tools/common/cert_store.h"

// After windows.h, which it needs.
#include <wincrypt.h>

#include "provider/acquire.h"
#include "provider/registration.h"

namespace vel::tools {
namespace {
// Binds certificates to their token keys in the user's MY store and takes them out again.
// Registering and unregistering share one loop, ForEachCertificate, which opens the store, runs a
// step function per certificate and stops at the first step that returns false. Steps report
// through a shared StoreOutcome: a finished change is appended, a failure fills the error fields.
// Removal and the registered check both rely on FindOurCopy, so a copy counts only when its key
// property names this provider, container and key spec.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Owns the store handle for one operation. The handle may be null after a failed open, so callers
// check Get() first.
class UserStore {
 public:
  UserStore()
      : store_(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY")) {}
  // Changes reach the registry when they are committed.
  ~UserStore() {
    if (store_ == nullptr) return;
    CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store_, 0);
  }
  // A copied object would commit and close the same handle twice.
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;
  HCERTSTORE Get() const { return store_; }

 private:
  HCERTSTORE store_;
};

// The length is passed explicitly, so no terminator is counted: "abc" gives 3 characters. Empty
// text makes the conversion return 0 and yields an empty string.
std::wstring Wide(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::wstring SubjectOf(PCCERT_CONTEXT certificate) {
  // A longer name is cut to 255 characters and its terminator.
  wchar_t name[256] = {};
  CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  return name;
}

// True when the store's copy names this provider with the container and key spec.
bool NamesTokenKey(PCCERT_CONTEXT copy, const TokenCertificate& wanted) {
  // The first call asks only for the size. A copy without the property fails here and so does not
  // count as ours.
  DWORD size = 0;
  if (!CertGetCertificateContextProperty(copy, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
    return false;
  std::vector<std::uint8_t> buffer(size);
  if (!CertGetCertificateContextProperty(copy, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size))
    return false;
  // The strings that info points to lie in the same buffer, which therefore has to outlive the
  // comparisons.
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
  return info->pwszProvName != nullptr && info->pwszContainerName != nullptr &&
         std::wstring(info->pwszProvName) == Wide(kProviderName) &&
         info->pwszContainerName == wanted.container && info->dwKeySpec == wanted.keySpec;
}

// The store's copy of the certificate bound to its key on the token, or null.
PCCERT_CONTEXT FindOurCopy(HCERTSTORE store, const TokenCertificate& certificate) {
  PCCERT_CONTEXT wanted = CertCreateCertificateContext(kEncoding, certificate.der.data(),
                                                       static_cast<DWORD>(certificate.der.size()));
  if (wanted == nullptr) return nullptr;  // not a certificate, so never in the store
  // The search takes its own reference to the copy, so wanted can be freed right after it. A
  // returned copy belongs to the caller, who must free or delete it.
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, wanted, nullptr);
  CertFreeCertificateContext(wanted);
  if (found != nullptr && !NamesTokenKey(found, certificate)) {
    CertFreeCertificateContext(found);
    return nullptr;
  }
  return found;
}

// Leaves outcome->changes alone, so the certificates handled before the failure stay listed.
void Failed(StoreOutcome* outcome, StoreFailure failure, DWORD error, std::size_t index,
            std::wstring subject = {}) {
  outcome->failure = failure;
  outcome->error = error;
  outcome->failedIndex = index;
  outcome->failedSubject = std::move(subject);
}

// False when the step failed (recorded in the outcome).
using StoreStep = bool (*)(HCERTSTORE store, const TokenCertificate& certificate, std::size_t index,
                           StoreOutcome* outcome);

bool Register(HCERTSTORE store, const TokenCertificate& certificate, std::size_t index,
              StoreOutcome* outcome) {
  PCCERT_CONTEXT added = nullptr;
  if (!CertAddEncodedCertificateToStore(store, kEncoding, certificate.der.data(),
                                        static_cast<DWORD>(certificate.der.size()),
                                        CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
    Failed(outcome, StoreFailure::kNotAdded, GetLastError(), index);
    return false;
  }
  // Kept in a local because info only points to the text, which must live until the property is
  // set.
  std::wstring provider = Wide(kProviderName);
  CRYPT_KEY_PROV_INFO info = {};
  info.pwszContainerName = const_cast<wchar_t*>(certificate.container.c_str());
  info.pwszProvName = provider.data();
  info.dwProvType = PROV_RSA_FULL;
  info.dwKeySpec = certificate.keySpec;
  const bool named = CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
  // Saved at once, since reading the subject calls CryptoAPI again and may overwrite the thread's
  // last error.
  const DWORD error = GetLastError();
  std::wstring subject = SubjectOf(added);
  if (!named) {
    Failed(outcome, StoreFailure::kKeyNotNamed, error, index, std::move(subject));
    // Deleting also frees the context, so this path must not call CertFreeCertificateContext as
    // the successful one does.
    CertDeleteCertificateFromStore(added);  // a copy without its key is of no use
    return false;
  }
  CertFreeCertificateContext(added);
  outcome->changes.push_back({index, std::move(subject)});
  return true;
}

bool Unregister(HCERTSTORE store, const TokenCertificate& certificate, std::size_t index,
                StoreOutcome* outcome) {
  PCCERT_CONTEXT found = FindOurCopy(store, certificate);
  // Nothing to take out counts as success but adds no change, so the outcome lists just the copies
  // really removed.
  if (found == nullptr) return true;
  // Read before the deletion, which frees the context even when it fails.
  std::wstring subject = SubjectOf(found);
  if (!CertDeleteCertificateFromStore(found)) {  // frees found
    Failed(outcome, StoreFailure::kNotRemoved, GetLastError(), index, std::move(subject));
    return false;
  }
  outcome->changes.push_back({index, std::move(subject)});
  return true;
}

StoreOutcome ForEachCertificate(std::span<const TokenCertificate> certificates, StoreStep step) {
  StoreOutcome outcome;
  // Its destructor commits on return, also after a failed step. With three certificates and a
  // failure at index 1, the change at index 0 is still committed and index 2 is not tried.
  UserStore store;
  if (store.Get() == nullptr) {
    Failed(&outcome, StoreFailure::kStoreUnavailable, GetLastError(), 0);
    return outcome;
  }
  for (std::size_t i = 0; i < certificates.size(); ++i)
    if (!step(store.Get(), certificates[i], i, &outcome)) break;
  return outcome;
}
}  // namespace

TokenCertificate PairCertificate(const std::string& container, bool exchange,
                                 std::vector<std::uint8_t> der) {
  return {Wide(container), exchange ? DWORD{AT_KEYEXCHANGE} : DWORD{AT_SIGNATURE}, std::move(der)};
}

// An exact comparison, so a name that differs only in case is not reached.
bool ProviderReaches(const std::string& container) { return container == kDefaultContainerName; }

StoreOutcome RegisterCertificates(std::span<const TokenCertificate> certificates) {
  return ForEachCertificate(certificates, Register);
}

StoreOutcome UnregisterCertificates(std::span<const TokenCertificate> certificates) {
  return ForEachCertificate(certificates, Unregister);
}

bool IsRegistered(const TokenCertificate& certificate) {
  UserStore store;
  // A store that cannot be opened reads the same as a certificate that is not registered.
  if (store.Get() == nullptr) return false;
  PCCERT_CONTEXT found = FindOurCopy(store.Get(), certificate);
  if (found == nullptr) return false;
  CertFreeCertificateContext(found);
  return true;
}
}  // namespace vel::tools
