// delete-software-keys: the module keeps key containers of its own in the
// system's software providers (made when a context is acquired); when the
// module is uninstalled they go too. The module itself is not loaded.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>

#include "provider/acquire.h"
#include "tools/tokentool/commands.h"

namespace tokentool {
int CommandDeleteSoftwareKeys(const ModuleApi&, const Options&) {
  int deleted = 0;
  for (const vel::SoftwareProvider& provider : vel::kSoftwareProviders) {
    for (int variant = 0; variant < vel::kSoftwareContainerVariants; ++variant) {
      HCRYPTPROV ignored = 0;
      if (CryptAcquireContextA(&ignored, vel::SoftwareContainer(variant).c_str(), provider.name,
                               provider.type, CRYPT_MACHINE_KEYSET | CRYPT_DELETEKEYSET))
        ++deleted;
    }
  }
  std::printf("%d software key container(s) of the module deleted\n", deleted);
  return kExitOk;
}
}  // namespace tokentool
