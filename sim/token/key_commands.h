// The token's key commands: GENERATE (an RSA key pair into two key files) and
// PERFORM SECURITY OPERATION (the raw private-key operation).
#pragma once
#include "sim/token/command.h"
#include "sim/token/token_state.h"

namespace sim {
// Slots of the container directory and the bytes that name a key.
constexpr std::size_t kSlotSize = 128;
constexpr std::size_t kSlotCount = 8;
constexpr std::size_t kSlotSignaturePrivate = 6;
constexpr std::size_t kSlotSignatureKeyNumber = 10;
constexpr std::size_t kSlotExchangePrivate = 13;
constexpr std::size_t kSlotExchangeKeyNumber = 17;

Reply GenerateKeyPair(TokenState& state, const Command& command);
Reply PerformSecurityOperation(TokenState& state, const Command& command);
}  // namespace sim
