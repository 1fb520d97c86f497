// The user PIN of a PIN-protected command and the reason when it failed.
// With --pin-stdin the PIN is read and verified first, so that the module's
// cached PIN serves the command without the dialog; otherwise the module's
// PIN dialog asks, and the tool watches how it was closed.
#pragma once
#include "tools/tokentool/token_access.h"

namespace tokentool {
// What Velxe_GetPinTime answers when the token gives no try count.
constexpr int kNoTryCount = 255;

// The tries left for a PIN that was refused: kExitWrongPin or kExitPinBlocked
// (or the removal, or kExitFailure when the token gives no count) with the
// message naming it.
int RefusedPin(const LockedToken& token, int keyReference);

class UserPin {
 public:
  UserPin(const LockedToken& token, const Options& options);
  // Clears the module's PIN cache again.
  ~UserPin();
  UserPin(const UserPin&) = delete;
  UserPin& operator=(const UserPin&) = delete;

  // kExitOk when the command may run; else the exit code (reason on stderr).
  int Status() const { return status_; }
  // Runs the module's PIN-protected call; its token-layer result.
  template <typename Call>
  int Run(Call call) {
    BeginWatch();
    const int result = call();
    EndWatch();
    return result;
  }
  // The protected call failed: the reason (removed, blocked, wrong PIN,
  // cancelled, or what) and its exit code.
  int Failed(const char* what) const;

 private:
  void BeginWatch();
  void EndWatch();

  const LockedToken& token_;
  bool fromDialog_;
  int triesBefore_ = 0;
  int status_ = kExitFailure;
};
}  // namespace tokentool
