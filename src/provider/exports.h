// What every provider entry point shares: the exception firewall and the
// thread's last-error convention (TRUE with 0, FALSE with the error), and the
// token-lock hold that releases exactly what it took.
#pragma once
#include <cstdint>
#include <new>

#include "platform/system.h"
#include "provider/capi_values.h"
#include "support/lock.h"
#include "token/no_ui.h"

namespace vel {
// The outcome of an entry point's body.
struct EntryResult {
  std::uint32_t error = 0;   // 0 = success
  bool setLastError = true;  // false: success leaves the last error as it was
};
constexpr EntryResult Succeeded() { return {}; }
constexpr EntryResult SucceededKeepingLastError() { return {0, false}; }
constexpr EntryResult Failed(std::uint32_t error) { return {error, true}; }

// Runs body (returning EntryResult), sets the last error and gives the
// CryptoSPI result. No exception leaves: memory exhaustion is NTE_NO_MEMORY,
// anything else NTE_FAIL.
template <typename Body>
int RunEntryPoint(Body body) noexcept {
  EntryResult result;
  try {
    result = body();
  } catch (const std::bad_alloc&) {
    result = Failed(kNteNoMemoryCode);
  } catch (...) {
    result = Failed(kNteFailCode);
  }
  if (result.setLastError) SetLastErrorValue(result.error);
  return result.error == 0 ? 1 : 0;
}

// Runs body (returning EntryResult); when silent, under a NoUiScope, so the
// token layer shows nothing, and a failure because the user would have been
// needed is NTE_SILENT_CONTEXT (the CryptoAPI contract of CRYPT_SILENT).
template <typename Body>
EntryResult RunWithoutUiWhen(bool silent, Body body) {
  const NoUiScope scope(silent);
  const EntryResult result = body();
  if (result.error != 0 && scope.Refused()) return Failed(kNteSilentContext);
  return result;
}

// One hold of the cross-process token lock, given back on every path.
class TokenLockHold {
 public:
  TokenLockHold() = default;
  ~TokenLockHold() { Release(); }
  TokenLockHold(const TokenLockHold&) = delete;
  TokenLockHold& operator=(const TokenLockHold&) = delete;

  bool Take() {
    if (!held_) held_ = LockUKey() == 1;
    return held_;
  }
  void Release() {
    if (held_) UnlockUKey();
    held_ = false;
  }
  bool Held() const { return held_; }

 private:
  bool held_ = false;
};
}  // namespace vel
