// The per-thread state behind CachedPinScope.
#include "token/pin_use.h"

namespace vel {
namespace {
struct PinUseState {
  CachedPinUse use = CachedPinUse::LoopRule;
  bool typed = false;
};
thread_local PinUseState state;
}  // namespace

// The PIN typed for the operation serves its later steps (the key files made
// before a generation, the files of a container one after another).
CachedPinUse CurrentCachedPinUse() {
  return state.use == CachedPinUse::Ask && state.typed ? CachedPinUse::Given : state.use;
}

void NotePinTyped() { state.typed = true; }

CachedPinScope::CachedPinScope(CachedPinUse use) : outerUse_(state.use), outerTyped_(state.typed) {
  state = {use, false};
}

CachedPinScope::~CachedPinScope() { state = {outerUse_, outerTyped_ || state.typed}; }

bool CachedPinScope::PinTyped() const { return state.typed; }
}  // namespace vel
