// Secure messaging from both ends of the wire: UnwrapSmResponse on any
// response under any session record, CAPDUtoSM (exported, so its command and
// record come from outside callers) on any command, and the round trip of a
// response wrapped by the simulated token, which must unwrap to exactly the
// data and status word it carried.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "card/sm.h"
#include "card/status.h"
#include "fuzz/common/fuzz_input.h"
#include "sim/token/secure_channel.h"

namespace {
using velfuzz::Bytes;
using velfuzz::FuzzInput;

struct SessionBuffers {
  std::uint8_t iv[16];
  std::uint8_t key[16];
  std::uint8_t keyCopy[16];
};

// The record's fields from the input; every value an outside caller could set.
SmSession ReadSession(FuzzInput& input, SessionBuffers& buffers) {
  Bytes iv = input.Take(8);
  Bytes key = input.Take(16);
  iv.resize(8);
  key.resize(16);
  std::memset(&buffers, 0, sizeof buffers);
  std::memcpy(buffers.iv, iv.data(), iv.size());
  std::memcpy(buffers.key, key.data(), key.size());
  std::memcpy(buffers.keyCopy, key.data(), key.size());
  SmSession session{};
  const std::uint8_t fields = input.Byte();
  static constexpr std::int32_t kPadding[] = {1, 0x81, 0, 2};
  session.PaddingIndicator = kPadding[fields & 3];
  session.CommandCase = (fields >> 2) % 6;  // 0 and 5 are unknown cases
  session.MacPrefix = (fields >> 5) & 1;
  session.SmClaBits = 0x0C;
  session.Reserved1 = 1;
  session.Iv = buffers.iv;
  session.KeyCopy = buffers.keyCopy;
  session.SessionKey = buffers.key;
  return session;
}

void Unwrap(FuzzInput& input, const SmSession* session) {
  const int transportStatus = input.U16();
  const int capacity = input.Byte() + 2;
  const Bytes response = input.Rest();
  auto copy = std::make_unique<std::uint8_t[]>(response.size());
  if (!response.empty()) std::memcpy(copy.get(), response.data(), response.size());
  auto output = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(capacity));
  int dataLength = -1;
  const int result = vel::UnwrapSmResponse(session, transportStatus, copy.get(),
                                           static_cast<int>(response.size()), output.get(),
                                           capacity, &dataLength);
  // In place, as the card layer unwraps.
  if (response.size() <= static_cast<std::size_t>(vel::kApduBufferSize)) {
    std::uint8_t inPlace[vel::kApduBufferSize] = {};
    if (!response.empty()) std::memcpy(inPlace, response.data(), response.size());
    const int again = vel::UnwrapSmResponse(session, transportStatus, inPlace,
                                            static_cast<int>(response.size()), inPlace,
                                            vel::kApduBufferSize, &dataLength);
    if (result >= 0 && again != result) {
      std::fprintf(stderr, "in-place unwrapping gave %d, not %d\n", again, result);
      std::abort();
    }
  }
}

// The command in a buffer of exactly its length, the output in the 288 bytes
// every caller of the card layer provides.
void Wrap(FuzzInput& input, SmSession* session) {
  const Bytes command = input.Rest();
  auto copy = std::make_unique<std::uint8_t[]>(command.size());
  if (!command.empty()) std::memcpy(copy.get(), command.data(), command.size());
  auto output = std::make_unique<std::uint8_t[]>(vel::kApduBufferSize);
  const int length = CAPDUtoSM(session, copy.get(), static_cast<int>(command.size()), output.get());
  if (length > vel::kApduBufferSize) {
    std::fprintf(stderr, "wrapped command of %d bytes\n", length);
    std::abort();
  }
}

// The token's protected reply unwrapped by the module.
void RoundTrip(FuzzInput& input, const SmSession& session) {
  sim::SmSessionState tokenSession;
  tokenSession.keyReference = 1;
  std::memcpy(tokenSession.key.data(), session.SessionKey, tokenSession.key.size());
  sim::ChallengeIv iv;
  std::memcpy(iv.data(), session.Iv, iv.size());
  const int sw = input.U16();
  const Bytes data = input.Rest();
  const auto wrapped = sim::WrapReply(tokenSession, iv, sim::Reply{data, sw});
  if (!wrapped) return;
  // The transport's SW1 SW2 (90 00) are not part of what is unwrapped.
  const int length = static_cast<int>(wrapped->size()) - 2;
  if (length > vel::kApduBufferSize) return;
  std::uint8_t buffer[vel::kApduBufferSize] = {};
  std::memcpy(buffer, wrapped->data(), static_cast<std::size_t>(length));
  SmSession plainMac = session;
  plainMac.MacPrefix = 0;
  int dataLength = -1;
  const int result = vel::UnwrapSmResponse(&plainMac, vel::kSwSuccess, buffer, length, buffer,
                                           vel::kApduBufferSize, &dataLength);
  const bool same = result == sw && dataLength == static_cast<int>(data.size()) &&
                    (data.empty() || std::memcmp(buffer, data.data(), data.size()) == 0);
  if (!same) {
    std::fprintf(stderr, "the token's reply (%zu bytes, SW %04X) unwrapped to %d, %d bytes\n",
                 data.size(), sw, result, dataLength);
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t mode = input.Byte();
  SessionBuffers buffers;
  SmSession session = ReadSession(input, buffers);
  const bool noSession = mode & 0x80;
  switch (mode % 3) {
    case 0: Unwrap(input, noSession ? nullptr : &session); break;
    case 1: Wrap(input, noSession ? nullptr : &session); break;
    default: RoundTrip(input, session); break;
  }
  return 0;
}
