// Whose PIN a token operation may take from the cache. The PIN cache is
// process-wide, but the user's consent is not: a PIN typed for one program's
// signature must not let another context of the process replace the key. The
// provider opens a CachedPinScope around its calls into the token layer;
// token exports called on their own (the token tool) keep the loop's rule.
#pragma once

namespace vel {
enum class CachedPinUse {
  // The loop's own rule: a private-key operation takes the cache only while
  // CachedPinUsable is set, every other operation always.
  LoopRule,
  // The cache serves only what the user typed for this operation: the first
  // step asks (or, without a dialog, the operation is refused).
  Ask,
  // The caller holds the PIN (it was given to its context): the cache
  // serves, a private-key operation too.
  Given,
};

// How the operations on the calling thread may take the cached PIN.
CachedPinUse CurrentCachedPinUse();
// Called by the PIN loop when a PIN typed in the dialog was accepted.
void NotePinTyped();

// While a scope lives, the token operations on its thread take the cached PIN
// as its use says. Scopes nest; the inner one rules.
class CachedPinScope {
 public:
  explicit CachedPinScope(CachedPinUse use);
  ~CachedPinScope();
  CachedPinScope(const CachedPinScope&) = delete;
  CachedPinScope& operator=(const CachedPinScope&) = delete;

  // True when, under this scope, the user typed a PIN that the token accepted.
  bool PinTyped() const;

 private:
  CachedPinUse outerUse_;
  bool outerTyped_;
};
}  // namespace vel
