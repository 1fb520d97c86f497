// The per-thread state behind NoUiScope: the module starts no threads, so a
// caller's thread runs one entry point at a time.
#include "token/no_ui.h"

namespace vel {
namespace {
struct NoUiState {
  bool active = false;
  bool refused = false;
};
thread_local NoUiState state;
}  // namespace

bool MayShowUi(UiNeed need) {
  if (!state.active) return true;
  if (need == UiNeed::Answer) state.refused = true;
  return false;
}

NoUiScope::NoUiScope(bool active) : active_(active) {
  if (!active_) return;
  outerActive_ = state.active;
  outerRefused_ = state.refused;
  state = {true, false};
}

NoUiScope::~NoUiScope() {
  if (!active_) return;
  state = {outerActive_, outerRefused_ || state.refused};
}

bool NoUiScope::Refused() const { return active_ && state.refused; }
}  // namespace vel
