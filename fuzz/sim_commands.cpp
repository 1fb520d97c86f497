// The simulated token's command interpreter: a freshly personalised token
// gets the input's commands one after another. Each record is a control
// byte, a length byte and the command bytes:
//
//   ctl % 4 == 0  sent as it stands
//   ctl % 4 == 1  sent under secure messaging, as the module sends it: a
//                 session for key reference (ctl >> 2) % 3 + 1 is agreed
//                 first, a fresh challenge taken, and the command wrapped
//                 by CAPDUtoSM with command case (ctl >> 4) % 4 + 1
//   ctl % 4 == 2  power cycle (the bytes are ignored)
//   ctl % 4 == 3  sent with its Lc byte set to the length of its data
//
// A protected reply of the token must always unwrap on the module's side.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "card/digest.h"
#include "card/session.h"
#include "card/sm.h"
#include "fuzz/common/fuzz_input.h"
#include "fuzz/common/replay_token.h"
#include "sim/token/sim_token.h"

namespace {
using velfuzz::Bytes;

constexpr std::uint8_t kHostRandom[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

const char* SecretOf(int keyReference) {
  if (keyReference == vel::kKeyRefUserPin) return velfuzz::kUserPin;
  if (keyReference == vel::kKeyRefSoPin) return velfuzz::kSoPin;
  return vel::FixedSessionKey();
}

bool Succeeded(const Bytes& response) {
  return response.size() >= 2 && response[response.size() - 2] == 0x90 &&
         response[response.size() - 1] == 0x00;
}

class Harness {
 public:
  void Plain(Bytes command) {
    token_.Transmit(command.data(), command.size());
  }

  void Reset() {
    token_.Reset();
    keyReference_ = 0;
  }

  void Protected(const Bytes& plain, int keyReference, int commandCase) {
    if (plain.size() < 5 || plain.size() > 255) return;
    if (keyReference_ != keyReference && !AgreeSession(keyReference)) return;
    const Bytes challenge = Send({0x00, 0x84, 0x00, 0x00, 0x08});
    if (!Succeeded(challenge) || challenge.size() < 10) return;
    std::uint8_t iv[16] = {};
    std::memcpy(iv, challenge.data(), 8);
    std::uint8_t keyCopy[16];
    std::memcpy(keyCopy, key_, sizeof keyCopy);
    SmSession session{0, 1, 0x0C, commandCase, 1, iv, keyCopy, key_, 0};
    // The card layer's command buffer: 288 bytes, the plain command first.
    std::uint8_t command[288] = {};
    std::memcpy(command, plain.data(), plain.size());
    const int length = CAPDUtoSM(&session, command, static_cast<int>(plain.size()), command);
    if (length < 0) return;
    Bytes response = Send(Bytes(command, command + length));
    if (response.size() <= 2 || !Succeeded(response)) return;
    int dataLength = 0;
    const int unwrapped =
        vel::UnwrapSmResponse(&session, 0x9000, response.data(),
                              static_cast<int>(response.size()) - 2, response.data(),
                              static_cast<int>(response.size()), &dataLength);
    if (unwrapped < 0) {
      std::fprintf(stderr, "a protected reply of the token does not unwrap: %d\n", unwrapped);
      std::abort();
    }
  }

 private:
  Bytes Send(const Bytes& command) { return token_.Transmit(command.data(), command.size()); }

  bool AgreeSession(int keyReference) {
    Bytes setUp = {0x00, 0x22, 0xF1, 0x00, 0x0E, 0x95, 0x01,
                   static_cast<std::uint8_t>(keyReference), 0x94, 0x09, 0x02};
    setUp.insert(setUp.end(), std::begin(kHostRandom), std::end(kHostRandom));
    keyReference_ = 0;
    if (!Succeeded(Send(setUp))) return false;
    const char* secret = SecretOf(keyReference);
    std::uint8_t digest[vel::kDigestSize];
    hmac_sha(kHostRandom, sizeof kHostRandom, reinterpret_cast<const std::uint8_t*>(secret),
             static_cast<int>(std::strlen(secret)), digest);
    std::memcpy(key_, digest, sizeof key_);
    keyReference_ = keyReference;
    return true;
  }

  sim::SimToken token_ = sim::SimToken::Personalise({});
  int keyReference_ = 0;
  std::uint8_t key_[16] = {};
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velfuzz::FuzzInput input(data, size);
  Harness harness;
  while (!input.Empty()) {
    const std::uint8_t ctl = input.Byte();
    Bytes command = input.Chunk();
    switch (ctl % 4) {
      case 0:
        harness.Plain(std::move(command));
        break;
      case 1:
        harness.Protected(command, (ctl >> 2) % 3 + 1, (ctl >> 4) % 4 + 1);
        break;
      case 2:
        harness.Reset();
        break;
      default:
        if (command.size() > 5) command[4] = static_cast<std::uint8_t>(command.size() - 5);
        harness.Plain(std::move(command));
        break;
    }
  }
  return 0;
}
