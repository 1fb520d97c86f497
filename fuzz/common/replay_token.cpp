// The replaying device service of the token-layer targets.
#include "fuzz/common/replay_token.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "card/digest.h"
#include "card/session.h"
#include "platform/host/host_transport.h"
#include "platform/transport.h"
#include "sim/service/wire_format.h"
#include "sim/token/secure_channel.h"

namespace velfuzz {
namespace {
// How a card command is answered, picked by a control byte of the fuzz input modulo 8. The values
// without a name, 0, 6 and 7, give the simulated token's own answer.
enum Answer : std::uint8_t {
  kRaw = 1,
  kProtected = 2,
  kShort = 3,
  kNoAnswer = 4,
  kFlipped = 5,
};

constexpr std::uint8_t kInsManageSecurityEnvironment = 0x22;
constexpr std::uint8_t kInsGetChallenge = 0x84;
constexpr std::size_t kHostRandomSize = 8;
constexpr std::size_t kChallengeSize = 8;
// Both bits set in the class byte mark a command under secure messaging.
constexpr std::uint8_t kClaProtected = 0x0C;
constexpr std::uint8_t kInsGenerate = 0x46;

// 00 22 F1 00 0E 95 01 kr 94 09 02 random(8): the module agrees a session key.
bool IsSessionSetUp(const std::uint8_t* apdu, std::size_t length) {
  static constexpr std::uint8_t kHead[] = {0x00, kInsManageSecurityEnvironment, 0xF1, 0x00,
                                           0x0E, 0x95, 0x01};
  // The length test comes first, as it covers the reads up to apdu[10]: 7 head bytes, the key
  // reference, 3 tag bytes and 8 random bytes make 19. The key reference at index 7 is not
  // compared.
  return length == 5 + 0x0E && std::equal(std::begin(kHead), std::end(kHead), apdu) &&
         apdu[8] == 0x94 && apdu[9] == 0x09 && apdu[10] == 0x02;
}

// Null for any other reference, which leaves the replay without a session.
const char* SecretOf(int keyReference) {
  switch (keyReference) {
    case vel::kKeyRefUserPin:
      return kUserPin;
    case vel::kKeyRefSoPin:
      return kSoPin;
    case vel::kKeyRefFixed:
      return vel::FixedSessionKey();
    default:
      return nullptr;
  }
}

Bytes DataReply(const Bytes& data) {
  Bytes reply(sim::wire::kReplyHead, 0);
  sim::wire::PutU32(reply, sim::wire::kDataLengthOffset, static_cast<std::uint32_t>(data.size()));
  reply.insert(reply.end(), data.begin(), data.end());
  return reply;
}

// After the head come the length of the names with their terminator, the names, and a 32-bit
// device count, here 1.
Bytes ListReply() {
  const std::string names = std::string(kReplayDeviceName) + '\0';
  Bytes reply(sim::wire::kListLengthOffset + 4, 0);
  sim::wire::PutU32(reply, sim::wire::kListLengthOffset, static_cast<std::uint32_t>(names.size()));
  reply.insert(reply.end(), names.begin(), names.end());
  reply.resize(reply.size() + 4);
  sim::wire::PutU32(reply, reply.size() - 4, 1);
  return reply;
}

void WriteSeed(const std::string& folder, const std::string& target, const Bytes& bytes) {
  const std::filesystem::path directory = std::filesystem::path(folder) / target;
  std::filesystem::create_directories(directory);
  const std::string text(bytes.begin(), bytes.end());
  char name[32];
  // The name is a hash of the content, so recording the same bytes again rewrites one file instead
  // of adding another.
  std::snprintf(name, sizeof name, "rec-%016zx", std::hash<std::string>{}(text));
  std::ofstream(directory / name, std::ios::binary) << text;
}

bool HasRun(const Bytes& bytes, std::uint8_t byte, std::size_t size) {
  std::size_t run = 0;
  for (std::uint8_t b : bytes) {
    run = b == byte ? run + 1 : 0;
    if (run >= size) return true;
  }
  return false;
}
}  // namespace

// What lasts from one command to the next. session and iv follow the module's side of secure
// messaging, because WrapReply needs both to protect an answer.
struct ReplayToken::State {
  explicit State(FuzzInput& in) : input(in) {}
  // Borrowed: the caller's FuzzInput must outlive the ReplayToken, and card commands consume it as
  // they come.
  FuzzInput& input;
  sim::SimToken token = sim::SimToken::Personalise({});
  std::vector<Bytes> delivered;
  Bytes recordedResponses;  // as token_responses records
  Bytes recordedRequests;   // as service_requests records
  std::optional<sim::SmSessionState> session;  // the key the module derived last
  sim::ChallengeIv iv{};                       // the last challenge it was given
};

ReplayToken::ReplayToken(FuzzInput& input) : state_(new State(input)) {
  // The callback captures this, so it must not outlive the object; the destructor takes it down
  // before deleting the state.
  vel::host::SetTransport([this](const std::uint8_t* request, int length, std::uint8_t* reply,
                                 unsigned* replyLength) {
    return Transact(request, length, reply, replyLength);
  });
}

ReplayToken::~ReplayToken() {
  vel::host::SetTransport(nullptr);
  delete state_;
}

void ReplayToken::WriteRecording(const Bytes& head) const {
  // Recording happens only when this variable names a folder.
  const char* folder = std::getenv("VELFUZZ_RECORD");
  if (folder == nullptr) return;
  Bytes responses = head;
  responses.insert(responses.end(), state_->recordedResponses.begin(),
                   state_->recordedResponses.end());
  WriteSeed(folder, "token_responses", responses);
  WriteSeed(folder, "service_requests", state_->recordedRequests);
}

// The run must lie within a single delivered entry; bytes that meet across two answers do not
// count.
bool ReplayToken::DeliveredRun(std::uint8_t byte, std::size_t size) const {
  return std::any_of(state_->delivered.begin(), state_->delivered.end(),
                     [&](const Bytes& response) { return HasRun(response, byte, size); });
}

// The simulated token's answer. Key generation it is spared (its RSA key
// generation takes a second): the harness answers a protected 9000 under the
// session, or 6982 without one.
Bytes ReplayToken::TokenAnswer(const std::uint8_t* apdu, std::size_t length) {
  State& s = *state_;
  if (length >= 2 && apdu[1] == kInsGenerate) {
    const bool protectedCommand = (apdu[0] & kClaProtected) == kClaProtected;
    if (protectedCommand && s.session) {
      if (auto wrapped = sim::WrapReply(*s.session, s.iv, sim::Reply{{}, 0x9000})) return *wrapped;
    }
    // Also the answer when a session exists but wrapping fails.
    return {0x69, 0x82};
  }
  return s.token.Transmit(apdu, length);
}

// Answers one command in three steps: a session set-up renews the followed key, a control byte
// picks the kind of answer, and the result updates the IV, the delivered list and the recording.
// An empty optional makes Transact fail the request.
std::optional<Bytes> ReplayToken::CardResponse(const std::uint8_t* apdu, std::size_t length) {
  State& s = *state_;
  if (IsSessionSetUp(apdu, length)) {
    const char* secret = SecretOf(apdu[7]);
    // The old session goes even when no new key can be derived.
    s.session.reset();
    std::uint8_t digest[vel::kDigestSize];
    if (secret != nullptr &&
        hmac_sha(apdu + 11, kHostRandomSize, reinterpret_cast<const std::uint8_t*>(secret),
                 static_cast<int>(std::strlen(secret)), digest) == 1) {
      sim::SmSessionState session;
      session.keyReference = apdu[7];
      // The key is the front of the digest, as many bytes as the session key holds.
      std::copy(digest, digest + session.key.size(), session.key.begin());
      s.session = session;
    }
  }
  // Once the input has run out the simulated token answers, so a run can go on to its end. A
  // control byte of 0x0A is 10, and 10 % 8 picks kProtected.
  const std::uint8_t ctl = s.input.Empty() ? 0 : s.input.Byte();
  Bytes response;
  switch (ctl % 8) {
    case kRaw:
      response = s.input.Chunk();
      break;
    case kProtected: {
      Bytes plain = s.input.Chunk();
      // Wrapping takes a protected command, a session and at least a status word; otherwise the
      // chunk is sent as it is.
      const bool wrap = length > 0 && (apdu[0] & kClaProtected) == kClaProtected &&
                        s.session && plain.size() >= 2;
      if (!wrap) {
        response = std::move(plain);
        break;
      }
      // What the module finds once it has unwrapped the answer is delivered too.
      s.delivered.push_back(plain);
      // The chunk ends in its status word: 61 62 90 00 splits into the data 61 62 and 0x9000.
      const int sw = plain[plain.size() - 2] << 8 | plain[plain.size() - 1];
      plain.resize(plain.size() - 2);
      const auto wrapped = sim::WrapReply(*s.session, s.iv, sim::Reply{plain, sw});
      response = wrapped ? *wrapped : plain;
      break;
    }
    case kShort: {
      response = TokenAnswer(apdu, length);
      // The cut comes out of the data and the status word stays: a 10-byte answer cut by 5 keeps 3
      // data bytes and the 2 status bytes.
      const std::size_t cut = std::min<std::size_t>(s.input.Byte(), response.size() - 2);
      response.erase(response.end() - 2 - static_cast<std::ptrdiff_t>(cut), response.end() - 2);
      break;
    }
    case kNoAnswer:
      // Leaves before anything is added to the delivered list or the recording.
      return std::nullopt;
    case kFlipped: {
      response = TokenAnswer(apdu, length);
      const std::uint8_t position = s.input.Byte();
      const std::uint8_t bit = s.input.Byte();
      // Both bytes wrap into range: in a 10-byte answer position 200 means byte 0, and bit 11
      // flips 0x08.
      response[position % response.size()] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      break;
    }
    default:
      response = TokenAnswer(apdu, length);
      break;
  }
  // The module takes the first 8 bytes of a good challenge as its IV.
  if (length >= 2 && apdu[0] == 0x00 && apdu[1] == kInsGetChallenge &&
      response.size() >= kChallengeSize + 2 && response[response.size() - 2] == 0x90 &&
      response[response.size() - 1] == 0x00) {
    // Taken from the answer as sent, so a raw or flipped challenge sets the IV too.
    std::copy(response.begin(), response.begin() + kChallengeSize, s.iv.begin());
  }
  s.delivered.push_back(response);
  // An answer to an unprotected command is recorded as a kRaw chunk if its size fits the length
  // byte: 90 00 becomes 01 02 90 00. Anything else is recorded as 0, so that on replay the
  // simulated token answers afresh.
  if (length > 0 && (apdu[0] & kClaProtected) == 0 && response.size() <= 0xFF) {
    s.recordedResponses.push_back(kRaw);
    s.recordedResponses.push_back(static_cast<std::uint8_t>(response.size()));
    s.recordedResponses.insert(s.recordedResponses.end(), response.begin(), response.end());
  } else {
    s.recordedResponses.push_back(0);
  }
  return response;
}

// Serves one pipe request by its 16-bit code. False means a failed transport, with reply and
// replyLength left untouched; on success reply must have room for up to kPipeBufferSize bytes.
bool ReplayToken::Transact(const std::uint8_t* request, int length, std::uint8_t* reply,
                           unsigned* replyLength) {
  namespace wire = sim::wire;
  if (length < static_cast<int>(wire::kCodeSize)) return false;
  // ctl 3: the service harness puts in the handle and the length fields.
  Bytes& requests = state_->recordedRequests;
  // A record is the control byte, the length in little-endian order and the request: 300 bytes are
  // stored with the length 2C 01.
  requests.push_back(3);
  requests.push_back(static_cast<std::uint8_t>(length));
  requests.push_back(static_cast<std::uint8_t>(length >> 8));
  requests.insert(requests.end(), request, request + length);
  std::optional<Bytes> answer;
  switch (wire::ReadU16(request)) {
    case wire::kListAllDev:
      answer = ListReply();
      break;
    case wire::kOpenDev:
      answer = Bytes(wire::kHandleRequestSize, 0);
      wire::PutU32(*answer, wire::kHandleOffset, kReplayHandle);
      break;
    case wire::kApduDev: {
      // Without this check the subtraction below would wrap to a huge length.
      if (length < static_cast<int>(wire::kApduHead)) return false;
      const std::optional<Bytes> response =
          CardResponse(request + wire::kApduHead, static_cast<std::size_t>(length) - wire::kApduHead);
      if (!response) return false;
      answer = DataReply(*response);
      break;
    }
    case wire::kResetDev:
      // Comes from the simulated token and uses up no fuzz input.
      answer = DataReply(state_->token.Reset());
      break;
    default:
      // Other codes get a zeroed head without data.
      answer = Bytes(wire::kReplyHead, 0);
      break;
  }
  if (answer->size() > static_cast<std::size_t>(vel::kPipeBufferSize)) return false;
  std::memcpy(reply, answer->data(), answer->size());
  *replyLength = static_cast<unsigned>(answer->size());
  return true;
}
}  // namespace velfuzz
