// PIN secrets and retry counters of the simulated token.
#include "sim/token/pin_state.h"

#include <algorithm>

#include "sim/token/file_system.h"

#ifndef VELCSP_FIXED_SESSION_KEY
#error "VELCSP_FIXED_SESSION_KEY is set by the top-level build"
#endif

namespace sim {
namespace {
// Keeps the retry counter of each PIN between zero and a limit read afresh from the flags file,
// and hands out the secrets from which session keys are made. Changes of a counter go through
// SetPinTries, which clamps and then calls Touch; reads go through PinTriesLeft, which clamps too,
// so a stored count above a lowered limit counts as that limit.
constexpr std::size_t kRetryLimitByte = 4;
constexpr std::uint8_t kSixTriesCode = 1;
constexpr int kSixTries = 6;
constexpr int kTenTries = 10;

// References start at 1 and the array at 0, so callers must have ruled out other references.
PinRecord& Pin(TokenState& state, int keyReference) {
  return state.memory.pins[static_cast<std::size_t>(keyReference - 1)];
}
}  // namespace

bool IsPinReference(int keyReference) {
  return keyReference == kUserPinReference || keyReference == kSoPinReference;
}

int RetryLimit(const TokenState& state) {
  const FileNode* flags = FindFile(state, kApplicationDirId, kFlagsFileId);
  const bool six = flags != nullptr && flags->content.size() > kRetryLimitByte &&
                   flags->content[kRetryLimitByte] == kSixTriesCode;
  return six ? kSixTries : kTenTries;
}

int PinTriesLeft(const TokenState& state, int keyReference) {
  const PinRecord& pin = state.memory.pins[static_cast<std::size_t>(keyReference - 1)];
  return std::clamp(pin.triesLeft, 0, RetryLimit(state));
}

void SetPinTries(TokenState& state, int keyReference, int tries) {
  Pin(state, keyReference).triesLeft = std::clamp(tries, 0, RetryLimit(state));
  Touch(state);
}

void CountPinFailure(TokenState& state, int keyReference) {
  // At zero, 0 - 1 is clamped back to 0.
  SetPinTries(state, keyReference, PinTriesLeft(state, keyReference) - 1);
}

void CountPinSuccess(TokenState& state, int keyReference) {
  // A full counter is left alone, which spares the Touch on each good command.
  if (Pin(state, keyReference).triesLeft != RetryLimit(state)) {
    SetPinTries(state, keyReference, RetryLimit(state));
  }
}

std::optional<std::string> SessionSecret(const TokenState& state, int keyReference) {
  if (IsPinReference(keyReference)) {
    return state.memory.pins[static_cast<std::size_t>(keyReference - 1)].value;
  }
  if (keyReference == kFixedKeyReference) return std::string(VELCSP_FIXED_SESSION_KEY);
  return std::nullopt;
}

bool IsAcceptablePin(const std::string& pin) {
  return !pin.empty() && pin.size() <= kMaxPinLength;
}
}  // namespace sim
