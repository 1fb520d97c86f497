// The token's side of secure messaging: session keys from a host random, the
// check and decryption of a protected command, and the protected reply.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/token/command.h"
#include "sim/token/token_state.h"

namespace sim {
using ChallengeIv = std::array<std::uint8_t, kChallengeIvBytes>;

// The session key: the first 16 bytes of hmac_sha(host random, secret of the
// key reference). False for a key reference without a secret.
bool EstablishSession(TokenState& state, int keyReference, const std::uint8_t* hostRandom,
                      std::size_t randomLength);

// Checks the session, the PIN behind it and the MAC of a protected command and
// decrypts its data. kSwOk with the plain command and the IV of its reply, or
// the status to answer. A failed MAC under a PIN's session costs a try.
int OpenProtectedCommand(TokenState& state, const Command& wrapped, Command* plain,
                         ChallengeIv* iv);

// 87 (the data, when there is any), 99 02 SW, 8E 08 MAC, then 90 00; nothing
// when the data is too long for a one-byte object length.
std::optional<std::vector<std::uint8_t>> WrapReply(const SmSessionState& session,
                                                   const ChallengeIv& iv, const Reply& reply);
}  // namespace sim
