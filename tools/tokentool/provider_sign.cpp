// The provider's path for transaction text: a context on the key set, its
// signature key checked against the chosen token's, one hash of the whole
// text, and the signature the provider makes after its PIN dialog.
#include "tools/tokentool/provider_sign.h"

#include <algorithm>

#include "card/session.h"
#include "provider/acquire.h"
#include "tools/tokentool/pin_input.h"
#include "tools/tokentool/user_pin.h"

namespace tokentool {
namespace {
using vel::ProviderHandle;
constexpr DWORD kSignatureSize = vel::kRsaBlockSize;

// A provider context and what it holds, released together.
class ProviderContext {
 public:
  explicit ProviderContext(const ModuleApi& api) : api_(api) {}
  ~ProviderContext() {
    if (hash_ != 0) api_.Vel_CPDestroyHash(context_, hash_);
    if (key_ != 0) api_.Vel_CPDestroyKey(context_, key_);
    if (context_ != 0) api_.Vel_CPReleaseContext(context_, 0);
  }
  ProviderContext(const ProviderContext&) = delete;
  ProviderContext& operator=(const ProviderContext&) = delete;

  bool Acquire(bool silent) {
    return api_.Vel_CPAcquireContext(&context_, vel::kDefaultContainerName,
                                     silent ? CRYPT_SILENT : 0, nullptr) != 0;
  }
  bool SignatureKey(PublicKey* key) {
    if (!api_.Vel_CPGetUserKey(context_, AT_SIGNATURE, &key_)) return false;
    std::uint32_t size = 0;
    if (!api_.Vel_CPExportKey(context_, key_, 0, PUBLICKEYBLOB, 0, nullptr, &size)) return false;
    Bytes blob(size);
    return api_.Vel_CPExportKey(context_, key_, 0, PUBLICKEYBLOB, 0, blob.data(), &size) &&
           ParsePublicKeyBlob(std::span(blob.data(), size), key);
  }
  bool GivePin(const Pin& pin) {
    return api_.Vel_CPSetProvParam(context_, PP_SIGNATURE_PIN,
                                   reinterpret_cast<const std::uint8_t*>(pin.Text()), 0) != 0;
  }
  bool Hash(ALG_ID algorithm, const Bytes& text) {
    return api_.Vel_CPCreateHash(context_, algorithm, 0, 0, &hash_) &&
           api_.Vel_CPHashData(context_, hash_, text.data(), static_cast<std::uint32_t>(text.size()),
                               0);
  }
  // The signature least significant byte first, as the provider gives it.
  bool Sign(Bytes* signature) {
    std::uint32_t size = kSignatureSize;
    signature->assign(size, 0);
    if (!api_.Vel_CPSignHash(context_, hash_, AT_SIGNATURE, nullptr, 0, signature->data(), &size))
      return false;
    signature->resize(size);
    return true;
  }

 private:
  const ModuleApi& api_;
  ProviderHandle context_ = 0;
  ProviderHandle key_ = 0;
  ProviderHandle hash_ = 0;
};

bool HasProviderExports(const ModuleApi& api) {
  return HasExport(api.Vel_CPAcquireContext, "Vel_CPAcquireContext") &&
         HasExport(api.Vel_CPReleaseContext, "Vel_CPReleaseContext") &&
         HasExport(api.Vel_CPSetProvParam, "Vel_CPSetProvParam") &&
         HasExport(api.Vel_CPGetUserKey, "Vel_CPGetUserKey") &&
         HasExport(api.Vel_CPExportKey, "Vel_CPExportKey") &&
         HasExport(api.Vel_CPDestroyKey, "Vel_CPDestroyKey") &&
         HasExport(api.Vel_CPCreateHash, "Vel_CPCreateHash") &&
         HasExport(api.Vel_CPHashData, "Vel_CPHashData") &&
         HasExport(api.Vel_CPDestroyHash, "Vel_CPDestroyHash") &&
         HasExport(api.Vel_CPSignHash, "Vel_CPSignHash");
}

int ProviderFailure(const LockedToken& token, const char* what) {
  const DWORD error = GetLastError();
  if (static_cast<LONG>(error) == NTE_BAD_KEYSET)
    return Fail(kExitNotFound, "no inserted token holds the key set \"%s\"",
                vel::kDefaultContainerName);
  if (static_cast<LONG>(error) == SCARD_E_NO_SMARTCARD)
    return Fail(kExitNoToken, "the token \"%s\" was removed", token.Name().c_str());
  return Fail(kExitFailure, "%s (error 0x%08lX)", what, static_cast<unsigned long>(error));
}

// The hash the provider refuses to sign with: it says so before any PIN.
bool IsRefusedAlgorithm(DWORD error) { return static_cast<LONG>(error) == NTE_BAD_ALGID; }

int RefuseAlgorithm(const HashSpec& spec) {
  return Fail(kExitRefused,
              "the provider does not sign %s hashes of transaction text, and the tool never signs "
              "it without showing its lines: use --hash sha1 or md5",
              spec.name);
}
// The PIN of standard input given to the silent context; the module's PIN
// cache is cleared again whatever happens.
int SignWithGivenPin(const LockedToken& token, const HashSpec& spec, ProviderContext& context,
                     Bytes* signature) {
  struct CacheWipe {
    const ModuleApi& api;
    ~CacheWipe() {
      if (api.ClearPinFromMem != nullptr) api.ClearPinFromMem(nullptr);
    }
  } wipe{token.Api()};
  Pin pin;
  if (const int status = pin.Read("user PIN", true); status != kExitOk) return status;
  if (!context.GivePin(pin)) return RefusedPin(token, vel::kKeyRefUserPin);
  if (context.Sign(signature)) return kExitOk;
  if (IsRefusedAlgorithm(GetLastError())) return RefuseAlgorithm(spec);
  return ProviderFailure(token, "the provider did not sign");
}

// The provider's own PIN dialog, with the lines, watched as the tool's are.
int SignWithDialog(const LockedToken& token, const Options& options, const HashSpec& spec,
                   ProviderContext& context, Bytes* signature) {
  UserPin pin(token, options);
  if (pin.Status() != kExitOk) return pin.Status();
  DWORD error = 0;
  const int result = pin.Run([&] {
    if (context.Sign(signature)) return 0;
    error = GetLastError();
    return -1;
  });
  if (result == 0) return kExitOk;
  if (IsRefusedAlgorithm(error)) return RefuseAlgorithm(spec);
  return pin.Failed("the provider did not sign");
}
}  // namespace

int SignThroughProvider(const LockedToken& token, const Options& options, const HashSpec& spec,
                        const PublicKey& containerKey, const Bytes& text, Bytes* signature) {
  const ModuleApi& api = token.Api();
  if (!HasProviderExports(api)) return kExitFailure;
  if (options.arguments[0] != vel::kDefaultContainerName)
    return Fail(kExitRefused,
                "transaction text is signed through the provider, which serves the container "
                "\"%s\" alone; \"%s\" cannot sign it",
                vel::kDefaultContainerName, options.arguments[0].c_str());
  ProviderContext context(api);
  if (!context.Acquire(options.pinStdin))
    return ProviderFailure(token, "the provider gave no context on the key set");
  PublicKey served;
  if (!context.SignatureKey(&served))
    return ProviderFailure(token, "the provider cannot read the key set's signature key");
  // With several tokens the provider serves the first listed that holds the key set.
  if (!(served == containerKey))
    return Fail(kExitFailure,
                "the provider serves the key set of another token (the first listed that holds "
                "one); take the others out to sign on this one");
  if (!context.Hash(spec.algorithm, text)) {
    if (IsRefusedAlgorithm(GetLastError())) return RefuseAlgorithm(spec);
    return ProviderFailure(token, "the provider did not hash the text");
  }
  const int status = options.pinStdin ? SignWithGivenPin(token, spec, context, signature)
                                      : SignWithDialog(token, options, spec, context, signature);
  if (status == kExitOk) std::reverse(signature->begin(), signature->end());
  return status;
}
}  // namespace tokentool
