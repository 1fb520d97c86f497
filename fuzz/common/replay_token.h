// The device service as the token-layer targets see it: one simulated token
// behind the host transport, whose card responses the fuzz input may replace.
// Before each card response the input names how it is answered:
//
//   ctl % 8 == 1  raw: a length byte and the response bytes, as they stand
//   ctl % 8 == 2  protected: a length byte and data + SW1 SW2, wrapped with a
//                 valid MAC under the session the module has just agreed
//                 (raw when the command is not protected or no session is known)
//   ctl % 8 == 3  short: the token's answer less n data bytes (n: next byte),
//                 its status word kept
//   ctl % 8 == 4  no answer: the exchange fails
//   ctl % 8 == 5  flipped: the token's answer with one bit changed (position
//                 and bit: the next two bytes)
//   otherwise     the simulated token answers
//
// "The token's answer" is the simulated token's, except for key generation,
// which the harness answers itself (a protected 9000) to spare the second
// that the simulated token's RSA key generation takes.
//
// Once the input is used up the token answers everything, so a short input
// perturbs the first exchanges of an operation and lets it run to its end.
#pragma once
#include <cstdint>
#include <optional>

#include "fuzz/common/fuzz_input.h"
#include "sim/token/sim_token.h"

namespace velfuzz {
// The secrets the harness answers with: the PIN dialog's PIN and the SO PIN,
// which are also the simulated token's.
constexpr char kUserPin[] = "123456";
constexpr char kSoPin[] = "12345678";
constexpr std::uint32_t kReplayHandle = 1;
constexpr char kReplayDeviceName[] = "VEL USB Token 0";

class ReplayToken {
 public:
  explicit ReplayToken(FuzzInput& input);
  ~ReplayToken();
  ReplayToken(const ReplayToken&) = delete;
  ReplayToken& operator=(const ReplayToken&) = delete;

  // True when some response delivered to the module (or the plain data of a
  // protected one) holds `size` bytes equal to `byte` in a row.
  bool DeliveredRun(std::uint8_t byte, std::size_t size) const;

  // Seed recording: with VELFUZZ_RECORD naming a folder, writes this run as
  // inputs of two targets: token_responses (head, then every plain response
  // as a raw record and every protected one left to the token) and
  // service_requests (the module's requests, handle and lengths filled in by
  // the harness). Nothing without the variable.
  void WriteRecording(const Bytes& head) const;

 private:
  struct State;
  bool Transact(const std::uint8_t* request, int length, std::uint8_t* reply,
                unsigned* replyLength);
  std::optional<Bytes> CardResponse(const std::uint8_t* apdu, std::size_t length);
  Bytes TokenAnswer(const std::uint8_t* apdu, std::size_t length);
  State* state_;
};
}  // namespace velfuzz
