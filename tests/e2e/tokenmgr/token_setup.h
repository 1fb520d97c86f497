// What the manager's tests put on a token and into the user's store: a
// certificate of a fresh software key, imported with tokentool, and a look at
// the store's copies and the keys they name.
#pragma once
#include <string>

#include "tests/e2e/common/user_store.h"

namespace vel::e2e {
// The one container the provider opens, whatever name a program gives.
inline constexpr char kServedContainer[] = "Orlo_Online_Bank_Cert";

// Creates the container when it is missing and writes the certificate into
// its signature (or exchange) pair with tokentool; false when it failed.
bool PutCertificate(const char* container, const std::string& der, bool exchange,
                    const char* pin = "123456");
}  // namespace vel::e2e
