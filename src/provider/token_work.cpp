/*
 * Picks the cached PIN that token work may take and keeps the two context flags behind that
 * choice. RunTokenWork asks for the rule before the work and notes the outcome after it. One
 * operation can thus change the answer for the next.
 */
#include "provider/token_work.h"

namespace vel {
namespace {
bool IsPrivateKeyWork(TokenWork work) {
  return work == TokenWork::PrivateKey || work == TokenWork::TransactionSignature;
}
}  // namespace

CachedPinUse CachedPinUseFor(const ProviderContext& context, TokenWork work) {
  const bool silent = context.Silent != 0;
  switch (work) {
    case TokenWork::Create:
      if (context.HoldsPin) return CachedPinUse::Given;
      return silent ? CachedPinUse::Ask : CachedPinUse::LoopRule;
    case TokenWork::Replace:
      return context.HoldsPin ? CachedPinUse::Given : CachedPinUse::Ask;
    case TokenWork::PrivateKey:
      return context.PinForPrivateKey ? CachedPinUse::Given : CachedPinUse::LoopRule;
    case TokenWork::TransactionSignature:
      // The PIN typed in the dialog that shows the lines is the user's consent.
      return silent && context.PinForPrivateKey ? CachedPinUse::Given : CachedPinUse::Ask;
  }
  return CachedPinUse::Ask;
}

void NoteTokenWork(ProviderContext& context, TokenWork work, bool pinTyped, bool succeeded) {
  if (pinTyped) context.HoldsPin = true;
  // Only success spends the given PIN; after a failure, a retry may still use it.
  if (succeeded && IsPrivateKeyWork(work)) context.PinForPrivateKey = false;
}

// Sets both flags, whereas a PIN typed in a dialog sets HoldsPin alone.
void NotePinGiven(ProviderContext& context) {
  context.HoldsPin = true;
  context.PinForPrivateKey = true;
}
}  // namespace vel
