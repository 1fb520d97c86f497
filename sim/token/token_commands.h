// One command APDU through the token: class check, secure messaging, the
// command table, and the reply bytes; and the power cycle. A protected command
// that succeeds gets a protected reply (transport status 9000); any other
// status comes back bare, without data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/token/token_state.h"

namespace sim {
std::vector<std::uint8_t> TransmitApdu(TokenState& state, const std::uint8_t* apdu,
                                       std::size_t length);
// Clears the security state and the current file; the answer-to-reset.
std::vector<std::uint8_t> ResetToken(TokenState& state);
}  // namespace sim
