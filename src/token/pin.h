// The user-PIN cache, the loop in which every PIN-protected token operation
// runs, and PIN verification, change and rewrite.
#pragma once
#include <cstdint>
#include <functional>

#include "card/sm.h"
#include "support/api.h"
#include "ui/transaction_info.h"

namespace vel {
constexpr int kPinCacheEntries = 4;
constexpr int kPinSerialSize = 64;
constexpr int kPinFieldSize = 32;  // a multiple of the memory-protection block
constexpr int kPinMaxLength = kPinFieldSize - 1;
constexpr int kPinMaxRuns = 6;

// One cache entry: serial text (first byte 0 = free) and the PIN last
// accepted for that token, kept protected (see platform/memory_protect.h).
struct PinCacheEntry {
  char Serial[kPinSerialSize];
  std::uint8_t Pin[kPinFieldSize];
};
static_assert(sizeof(PinCacheEntry) == 96, "a PIN cache entry is 96 bytes");

extern PinCacheEntry PinCache[kPinCacheEntries];
// Set at load; the first successful private-key operation clears it.
extern bool CachedPinUsable;

// 0 with the PIN (NUL-terminated) in pin, which holds kPinFieldSize bytes;
// -1 when the serial has no entry or the entry cannot be read back.
int PinCacheLookup(const char* serial, char* pin);
// Stores or replaces the serial's PIN (entry 0 is overwritten when all four
// are taken). 0; -1 when the PIN is longer than kPinMaxLength or cannot be
// protected, and the cache is then unchanged.
int PinCacheStore(const char* serial, const char* pin, int length);
// Clears every entry; the module calls it when it is unloaded.
void WipePinCache();

// Results of JudgePinSmRv.
constexpr int kJudgeSuccess = 0;
constexpr int kJudgeStop = 1;
constexpr int kJudgeRetry = 2;
// Judges the status of a PIN-keyed command: caches the PIN on success,
// forgets it and tells the user on a wrong or blocked PIN.
int JudgePinSmRv(DeviceHandle handle, int status, const char* serial, const char* pin,
                 int pinLength);

// The two log lines of an operation around the PIN dialog; the end line is
// completed with the dialog's result in hexadecimal.
struct PinLogLines {
  const char* begin;
  const char* endPrefix;
};
// What runs once the serial is known, before the loop (may be empty): a
// token-layer result, 0 to go on.
using PinPreparation = std::function<int()>;
// The protected step: takes the PIN and its length, returns a status word.
using PinStep = std::function<int(const char* pin, int length)>;

// Reads the serial, runs the preparation, then up to kPinMaxRuns times takes
// the PIN (cache or dialog), runs the step and judges it. 0 when the step
// succeeded; -1 otherwise, or the preparation's non-zero result.
int RunWithPin(DeviceHandle handle, const PinLogLines& lines, const TransactionInfo* info,
               bool honoursCachedPin, const PinPreparation& prepare, const PinStep& step);

// A secure-messaging session keyed by a PIN (or any secret of the key
// reference), closed when it goes out of scope.
struct PinSession {
  SmSession record{};
  bool open = false;

  PinSession() = default;
  PinSession(const PinSession&) = delete;
  PinSession& operator=(const PinSession&) = delete;
  ~PinSession();

  // Derives the key (with hostRandom when given, else a fresh one) and opens
  // the session: 0x9000, the failing status word, or -1.
  int Open(DeviceHandle handle, int keyReference, const std::uint8_t* hostRandom,
           const char* secret, int length);
  SmSession* get() { return &record; }
};

// The user PIN taken in the PIN loop (cache or dialog) and proven on the
// token, for a change the token itself does not guard with it: 0 or -1.
int TokenConfirmUserPin(DeviceHandle handle);

// Sets the default-PIN byte of the flags file to 1: 0, or the failing status.
int MarkPinChanged(DeviceHandle handle);
}  // namespace vel

// serial: a serial text, or null to clear every entry. 0, or -1 when no
// entry holds the serial.
VEL_API int VEL_WINAPI ClearPinFromMem(const char* serial);
VEL_API int VEL_WINAPI Vel_ToKenVerifyUser(DeviceHandle handle, const char* pin, int length);
VEL_API int VEL_WINAPI Vel_ToKenVerifySo(DeviceHandle handle, const char* pin, int length);
VEL_API int VEL_WINAPI Vel_ToKenVerifySoSm(DeviceHandle handle, const char* pin, int length);
// 0, or the failing status word (-1 for refused arguments).
VEL_API int VEL_WINAPI Vel_ToKenChangeUser(DeviceHandle handle, const char* oldPin,
                                           int oldLength, const char* newPin, int newLength);
VEL_API int VEL_WINAPI Vel_ToKenChangeSo(DeviceHandle handle, const char* oldPin, int oldLength,
                                         const char* newPin, int newLength);
// Tries left for the key reference, 0 when blocked, 255 when the token gives
// no count. The third argument is ignored.
VEL_API int VEL_WINAPI Velxe_GetPinTime(DeviceHandle handle, int keyReference, int ignored);
// Rewrites the PIN object of the key reference under a session keyed by
// sessionPin: the token's status word, or -1.
VEL_API int VEL_WINAPI Velxe_ReloadPin(DeviceHandle handle, int keyReference,
                                       const char* sessionPin, int sessionLength, int ignored,
                                       const char* newPin, int newLength);
