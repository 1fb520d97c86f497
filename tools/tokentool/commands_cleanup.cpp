// delete-software-keys: the module keeps key containers of its own in the
// system's software providers (made when a context is acquired); when the
// module is uninstalled they go too. The module itself is not loaded.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <string>

#include "provider/acquire.h"
#include "tools/tokentool/commands.h"

namespace tokentool {
namespace {
// The software providers the module opens its containers in.
constexpr const char* kSoftwareProviders[] = {MS_STRONG_PROV_A, MS_ENHANCED_PROV_A, MS_DEF_PROV_A};

std::string SoftwareContainer(int variant) {
  std::string name = vel::kSoftwareContainerName;
  if (variant > 0) name.append("_").append(std::to_string(variant));
  return name;
}
}  // namespace

int CommandDeleteSoftwareKeys(const ModuleApi&, const Options&) {
  int deleted = 0;
  for (const char* provider : kSoftwareProviders) {
    for (int variant = 0; variant < vel::kSoftwareContainerVariants; ++variant) {
      HCRYPTPROV ignored = 0;
      if (CryptAcquireContextA(&ignored, SoftwareContainer(variant).c_str(), provider,
                               PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_DELETEKEYSET))
        ++deleted;
    }
  }
  std::printf("%d software key container(s) of the module deleted\n", deleted);
  return kExitOk;
}
}  // namespace tokentool
