// Which cached PIN a context's token operation may take. The PIN cache is
// the process's; the consent is the context's: replacing or removing what is
// on the token, or signing shown transaction lines, needs a PIN typed in
// that context's dialog or given to that context.
#pragma once
#include <cstdint>

#include "provider/records.h"
#include "token/pin_use.h"

namespace vel {
enum class TokenWork {
  Create,                // a key, certificate or file where there is none
  Replace,               // a key pair or certificate over an existing one
  PrivateKey,            // a plain signature or a decryption
  TransactionSignature,  // a signature under shown transaction lines
};

CachedPinUse CachedPinUseFor(const ProviderContext& context, TokenWork work);
// Notes what a token operation of the context has shown: a PIN typed and
// accepted is the context's from now on; a private-key operation that
// succeeded has spent a PIN given to the context.
void NoteTokenWork(ProviderContext& context, TokenWork work, bool pinTyped, bool succeeded);

// Runs work (0 or an error) under the context's rule for it.
template <typename Work>
std::uint32_t RunTokenWork(ProviderContext& context, TokenWork kind, Work work) {
  const CachedPinScope scope(CachedPinUseFor(context, kind));
  const std::uint32_t error = work();
  NoteTokenWork(context, kind, scope.PinTyped(), error == 0);
  return error;
}

// A PIN given to the context (a provider or key parameter) and verified.
void NotePinGiven(ProviderContext& context);
}  // namespace vel
