// What the manager's tests put on a token and into the user's store: a
// certificate of a fresh software key, imported with tokentool, and a look at
// the store's copies and the keys they name.
#pragma once
#include <string>

namespace vel::e2e {
// The one container the provider opens, whatever name a program gives.
inline constexpr char kServedContainer[] = "Orlo_Online_Bank_Cert";

// A self-signed certificate valid from daysBefore days ago for days days and
// half a day more (so that the days left are whole), in DER.
std::string SelfSignedCertificate(const wchar_t* subject, int daysBefore, int days);
// Creates the container when it is missing and writes the certificate into
// its signature (or exchange) pair with tokentool; false when it failed.
bool PutCertificate(const char* container, const std::string& der, bool exchange,
                    const char* pin = "123456");

// "ours|container|key spec|provider type" of the user store's copy,
// "other|..." for another provider, "no key" without the property, "none"
// without a copy.
std::string StoreKeyOf(const std::string& der);
int CountUserStore();
bool AddToUserStore(const std::string& der);
void RemoveFromUserStore(const std::string& der);
}  // namespace vel::e2e
