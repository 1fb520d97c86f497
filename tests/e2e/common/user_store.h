// Certificates of fresh software keys and the current user's MY store, as the
// tests of the tools look at them.
#pragma once
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <string>

namespace vel::e2e {
inline constexpr DWORD kCertEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A self-signed certificate of a fresh software key, valid from daysBefore
// days ago for days days and half a day more (so that the days left are
// whole), in DER; empty when it could not be made.
std::string SelfSignedCertificate(const wchar_t* subject, int daysBefore = 1, int days = 365);

// The user's MY store, opened for one look or change: a registry store shows
// other processes' changes only when opened after them, and its own reach the
// registry when committed.
struct UserStore {
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
  UserStore() = default;
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;
  ~UserStore();
  // The store's copy of the certificate, for the caller to free; nullptr when none.
  PCCERT_CONTEXT Find(const std::string& der) const;
};

// "ours|container|key spec|provider type" of the user store's copy,
// "other|..." for another provider, "no key" without the property, "none"
// without a copy.
std::string StoreKeyOf(const std::string& der);
int CountUserStore();
bool AddToUserStore(const std::string& der);
void RemoveFromUserStore(const std::string& der);
}  // namespace vel::e2e
