// The token's PINs: secrets of key references 1 and 2, retry counters whose
// limit follows the flags file, and the secret of each session key reference.
#pragma once
#include <optional>
#include <string>

#include "sim/token/token_state.h"

namespace sim {
bool IsPinReference(int keyReference);
// 6 tries when byte 4 of the flags file is 1, else 10.
int RetryLimit(const TokenState& state);
int PinTriesLeft(const TokenState& state, int keyReference);
void SetPinTries(TokenState& state, int keyReference, int tries);
// A wrong PIN or a failed MAC under the PIN's session costs one try.
void CountPinFailure(TokenState& state, int keyReference);
void CountPinSuccess(TokenState& state, int keyReference);
// The key material of a session key reference (1, 2: the PIN; 3: the fixed key).
std::optional<std::string> SessionSecret(const TokenState& state, int keyReference);
bool IsAcceptablePin(const std::string& pin);
}  // namespace sim
