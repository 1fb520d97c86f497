// A thread-scoped ban on user interface. A context acquired with CRYPT_SILENT
// must never show anything, so the provider opens a NoUiScope around such a
// call; every place of the token layer that would show a dialog, a message
// box or the wait window asks MayShowUi first.
#pragma once

namespace vel {
// What the user is shown for: an answer the operation cannot go on without
// (PIN, retry after a wrong PIN, the device choice), or a notice that changes
// nothing in the outcome (a blocked PIN, a full container directory, the
// wait window).
enum class UiNeed { Answer, Notice };

// True when the calling thread may show user interface. Under a NoUiScope it
// is false, and a refused answer is recorded in the scope.
bool MayShowUi(UiNeed need);

// While an active scope lives, nothing is shown on its thread. Scopes nest;
// an inactive one changes nothing, and a refusal inside an inner scope also
// counts for the outer one.
class NoUiScope {
 public:
  explicit NoUiScope(bool active);
  ~NoUiScope();
  NoUiScope(const NoUiScope&) = delete;
  NoUiScope& operator=(const NoUiScope&) = delete;

  // True when, under this scope, an operation needed the user's answer.
  bool Refused() const;

 private:
  bool active_;
  bool outerActive_ = false;
  bool outerRefused_ = false;
};
}  // namespace vel
