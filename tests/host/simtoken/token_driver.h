// Plays the module's side against a simulated token: plain commands, and
// protected ones wrapped and unwrapped by the card layer's codec.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "card/sm.h"
#include "sim/token/sim_token.h"

namespace simtest {
using Bytes = std::vector<std::uint8_t>;

struct Response {
  Bytes data;
  int sw = 0;  // the token's status, the protected status, or a codec error
};

// The fixed host random of these tests; the token never sees it twice in a row.
constexpr std::array<std::uint8_t, 8> kHostRandom = {1, 2, 3, 4, 5, 6, 7, 8};

class TokenDriver {
 public:
  // Sends one command APDU, returns the full response (data, SW1 SW2).
  using Transmit = std::function<Bytes(const Bytes&)>;
  explicit TokenDriver(Transmit transmit) : transmit_(std::move(transmit)) {}
  explicit TokenDriver(sim::SimToken& token);

  Response Send(const Bytes& apdu);
  // MANAGE SECURITY ENVIRONMENT P2 00 with the host random, the session key
  // from hmac_sha(random, secret), and GET CHALLENGE for the IV.
  int OpenSession(int keyReference, const std::string& secret);
  // A new challenge as the IV of the next protected command.
  int FreshChallenge();
  // Wraps with CAPDUtoSM, sends, and unwraps a 9000 answer.
  Response SendProtected(const Bytes& plain, int commandCase = 3);
  // The two halves of SendProtected: the wrapped command (empty when the
  // codec refused it), and a full protected response unwrapped.
  Bytes Wrap(const Bytes& plain, int commandCase = 3);
  Response Unwrap(const Bytes& response);

  SmSession session{};

 private:
  Transmit transmit_;
  std::array<std::uint8_t, 16> key_{};
  std::array<std::uint8_t, 16> iv_{};
};

Bytes Concat(Bytes head, const Bytes& tail);
}  // namespace simtest
