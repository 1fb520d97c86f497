// Certificates for the tests, on the token and in the user's store.
#include "tests/e2e/tokenmgr/token_setup.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <fstream>

#include "tests/e2e/tools/tool_process.h"

namespace vel::e2e {
namespace {
// Makes certificates with throwaway software keys, writes them to the token by running tokentool,
// and looks into or changes the current user's MY store. The functions pass certificates around as
// DER bytes in a std::string, and a stored copy is found by exactly those bytes. Each store
// function has its own UserStore, whose destructor commits and closes, so a change is written out
// by the time the function returns.
constexpr wchar_t kProviderName[] = L"Quen Cryptographic Service Provider v2.0.0";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// A FILETIME counts steps of 100 nanoseconds, 10,000,000 to the second, so an hour is
// 36,000,000,000 of them.
constexpr LONGLONG kFileTimePerHour = 60ll * 60 * 10000000;

SYSTEMTIME HoursFromNow(int hours) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER value{{now.dwLowDateTime, now.dwHighDateTime}};
  // Negative hours work as well: the unsigned sum wraps around to the earlier time.
  value.QuadPart += hours * kFileTimePerHour;
  const FILETIME shifted{value.LowPart, value.HighPart};
  SYSTEMTIME time;
  FileTimeToSystemTime(&shifted, &time);
  return time;
}

// The user's MY store, opened for one look or change: a registry store shows
// other processes' changes only when opened after them.
struct UserStore {
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
  ~UserStore() {
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
  }
  // The caller owns the returned context and must free or delete it; null means the store has no
  // identical certificate.
  PCCERT_CONTEXT Find(const std::string& der) const {
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(
        kEncoding, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, wanted, nullptr);
    CertFreeCertificateContext(wanted);
    return found;
  }
};
}  // namespace

// Gives an empty string when any step fails. CRYPT_VERIFYCONTEXT keeps the key in memory only, so
// no key container is left behind.
std::string SelfSignedCertificate(const wchar_t* subject, int daysBefore, int days) {
  HCRYPTPROV provider = 0;
  HCRYPTKEY key = 0;
  BYTE name[256];
  DWORD nameSize = sizeof name;
  std::string der;
  if (CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                           CRYPT_VERIFYCONTEXT) &&
      CryptGenKey(provider, AT_SIGNATURE, 1024u << 16, &key) &&
      CertStrToNameW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, name, &nameSize,
                     nullptr)) {
    CERT_NAME_BLOB blob = {nameSize, name};
    SYSTEMTIME from = HoursFromNow(-24 * daysBefore);
    // With daysBefore 355 and days 365 this is 24 * 10 + 12 = 252 hours from now. The spare twelve
    // hours keep the count at ten whole days while the test runs.
    SYSTEMTIME to = HoursFromNow(24 * (days - daysBefore) + 12);
    PCCERT_CONTEXT certificate =
        CertCreateSelfSignCertificate(provider, &blob, 0, nullptr, nullptr, &from, &to, nullptr);
    if (certificate != nullptr) {
      // Only the encoded bytes are kept. Properties of the context, such as a link to its key, do
      // not travel with them, so a copy added to a store from these bytes names no key.
      der.assign(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                 certificate->cbCertEncoded);
      CertFreeCertificateContext(certificate);
    }
  }
  // The key goes before the provider it belongs to.
  if (key != 0) CryptDestroyKey(key);
  if (provider != 0) CryptReleaseContext(provider, 0);
  return der;
}

bool PutCertificate(const char* container, const std::string& der, bool exchange, const char* pin) {
  RunTokenTool({"create-container", container});  // refused when it is there already
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool opens it.
  std::ofstream("certificate.der", std::ios::binary) << der;
  // The container holds no key pair for it: the tool writes it only when forced.
  std::vector<std::string> arguments = {"import-cert", container, "certificate.der", "--pin-stdin",
                                        "--force"};
  if (exchange) arguments.push_back("--exchange");
  const bool written = RunTokenTool(arguments, std::string(pin) + "\n").exitCode == 0;
  DeleteFileA("certificate.der");
  return written;
}

std::string StoreKeyOf(const std::string& der) {
  UserStore user;
  PCCERT_CONTEXT found = user.Find(der);
  if (found == nullptr) return "none";
  DWORD size = 0;
  std::string text = "no key";
  // The first call asks for the size and fails when the property is absent, which leaves "no key".
  if (CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    std::string buffer(size, '\0');
    CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size);
    // The strings of the structure lie in the same buffer, so it must live until they are copied.
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    const std::wstring provider(info->pwszProvName), container(info->pwszContainerName);
    text = std::string(provider == kProviderName ? "ours" : "other") + "|" +
           std::string(container.begin(), container.end()) + "|" + std::to_string(info->dwKeySpec) +
           "|" + std::to_string(info->dwProvType);
  }
  CertFreeCertificateContext(found);
  return text;
}

int CountUserStore() {
  UserStore user;
  int count = 0;
  // Each call frees the context passed in, and the last returns null, so nothing is left to free
  // after a full walk.
  for (PCCERT_CONTEXT at = nullptr; (at = CertEnumCertificatesInStore(user.store, at)) != nullptr;)
    ++count;
  return count;
}

// Replacing an existing copy keeps a repeated call from adding a second one.
bool AddToUserStore(const std::string& der) {
  UserStore user;
  return CertAddEncodedCertificateToStore(
             user.store, kEncoding, reinterpret_cast<const BYTE*>(der.data()),
             static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 0;
}

void RemoveFromUserStore(const std::string& der) {
  UserStore user;
  // Deleting also frees the context, so it must not be freed again. Without a copy nothing
  // happens.
  if (PCCERT_CONTEXT found = user.Find(der)) CertDeleteCertificateFromStore(found);
}
}  // namespace vel::e2e
