// PIN verification and change, security environments and challenges.
#include "sim/token/security_commands.h"

#include <algorithm>

#include "sim/token/pin_state.h"
#include "sim/token/secure_channel.h"
#include "sim/token/token_status.h"
#include "support/wipe.h"

namespace sim {
namespace {
constexpr std::uint8_t kChangeP1 = 0x00;
constexpr std::uint8_t kRewriteObjectP1 = 0x01;
constexpr std::uint8_t kPinSeparator = 0xFF;
// A rewritten PIN object: 12 header bytes the token does not interpret, the
// PIN's length, the PIN.
constexpr std::size_t kPinObjectHeader = 12;

constexpr std::uint8_t kSetForAllP1 = 0xF1;
constexpr std::uint8_t kEstablishP2 = 0x00;
constexpr std::uint8_t kPurposeProofP2 = 0x04;
constexpr std::uint8_t kPurposeWriteP2 = 0x05;
constexpr std::uint8_t kTagKeyReference = 0x95;
constexpr std::uint8_t kTagHostRandom = 0x94;
constexpr std::size_t kHostRandomBytes = 8;

constexpr std::size_t kShortChallenge = 8;
constexpr std::size_t kLongChallenge = 16;

// The length is compared first, so std::equal never reads past the presented bytes. The cast
// matters where char is signed: a stored 0xE9 would otherwise compare as a negative number and
// never match the same byte in the command.
bool SamePin(const std::string& stored, const std::uint8_t* given, std::size_t length) {
  return stored.size() == length &&
         std::equal(stored.begin(), stored.end(), given,
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The count sits in the low digit of the status word: 3 tries left give 0x63C3, 10 give 0x63CA. A
// retry limit above 15 would spill into the next digit.
Reply TriesLeftStatus(const TokenState& state, int keyReference) {
  return Status(kSwTriesLeftBase | PinTriesLeft(state, keyReference));
}

// Checks a PIN presented as command data and counts the attempt.
Reply CheckPin(TokenState& state, int keyReference, const std::uint8_t* pin, std::size_t length) {
  // Key references start at 1 and the array at 0. Both callers run IsPinReference first; without
  // that check the index could fall outside the two records.
  if (SamePin(state.memory.pins[static_cast<std::size_t>(keyReference - 1)].value, pin, length)) {
    CountPinSuccess(state, keyReference);
    return Status(kSwOk);
  }
  // The failure is counted before the status is built, so the reply carries the number of tries
  // after this attempt.
  CountPinFailure(state, keyReference);
  return TriesLeftStatus(state, keyReference);
}

// Callers pass a PIN that IsAcceptablePin has accepted. The old value is wiped before the
// assignment, because the string may release or reuse its buffer and leave the old characters in
// memory.
void StorePin(TokenState& state, int keyReference, std::string pin) {
  std::string& stored = state.memory.pins[static_cast<std::size_t>(keyReference - 1)].value;
  vel::SecureWipe(stored.data(), stored.size());
  stored = std::move(pin);
  SetPinTries(state, keyReference, RetryLimit(state));
}
}  // namespace

Reply Verify(TokenState& state, const Command& command) {
  if (command.p1 != 0) return Status(kSwWrongP1P2);
  const int keyReference = command.p2;
  if (!IsPinReference(keyReference)) return Status(kSwReferenceNotFound);
  // Blocking is tested before the data is looked at, so even the empty query below answers 0x6983
  // for a blocked PIN, not 0x63C0.
  if (PinTriesLeft(state, keyReference) == 0) return Status(kSwPinBlocked);
  // An empty VERIFY asks for the counter and costs no try.
  if (command.data.empty()) return TriesLeftStatus(state, keyReference);
  return CheckPin(state, keyReference, command.data.data(), command.data.size());
}

Reply ChangeReferenceData(TokenState& state, const Command& command) {
  const int keyReference = command.p2;
  if (command.p1 != kChangeP1 && command.p1 != kRewriteObjectP1) return Status(kSwWrongP1P2);
  if (!IsPinReference(keyReference)) return Status(kSwReferenceNotFound);
  if (PinTriesLeft(state, keyReference) == 0) return Status(kSwPinBlocked);
  const std::vector<std::uint8_t>& data = command.data;

  if (command.p1 == kRewriteObjectP1) {
    // Only a session keyed by this very PIN may rewrite it.
    if (command.sessionKeyReference != keyReference) return Status(kSwSecurityNotSatisfied);
    // The first test guarantees that the length byte at index 12 exists before it is read. A
    // 6-character PIN needs data[12] = 6 and exactly 12 + 1 + 6 = 19 bytes.
    if (data.size() <= kPinObjectHeader || data.size() != kPinObjectHeader + 1 + data[kPinObjectHeader]) {
      return Status(kSwWrongData);
    }
    std::string pin(data.begin() + kPinObjectHeader + 1, data.end());
    if (!IsAcceptablePin(pin)) return Status(kSwWrongData);
    StorePin(state, keyReference, std::move(pin));
    return Status(kSwOk);
  }

  // The first FF ends the old PIN. For 31 32 FF 33 34 the old PIN is 31 32 and the new one 33 34.
  const auto separator = std::find(data.begin(), data.end(), kPinSeparator);
  if (separator == data.end()) return Status(kSwWrongData);
  std::string pin(separator + 1, data.end());
  // The new PIN is judged before the old one is checked, so a malformed new PIN costs no try and
  // leaves the counter alone.
  if (!IsAcceptablePin(pin)) return Status(kSwWrongData);
  const Reply check = CheckPin(state, keyReference, data.data(),
                               static_cast<std::size_t>(separator - data.begin()));
  if (check.sw != kSwOk) return check;
  StorePin(state, keyReference, std::move(pin));
  return Status(kSwOk);
}

Reply ManageSecurityEnvironment(TokenState& state, const Command& command) {
  if (command.p1 != kSetForAllP1) return Status(kSwWrongP1P2);
  if (command.p2 != kEstablishP2 && command.p2 != kPurposeProofP2 && command.p2 != kPurposeWriteP2) {
    return Status(kSwWrongP1P2);
  }
  // The old session goes before the data is parsed, so an establish request that then fails with a
  // wrong tag or reference still leaves the token without a session.
  if (command.p2 == kEstablishP2) {
    vel::SecureWipe(state.power.session.key.data(), state.power.session.key.size());
    state.power.session.keyReference = 0;
  }
  const std::vector<std::uint8_t>& data = command.data;
  if (data.size() < 3 || data[0] != kTagKeyReference || data[1] != 1) return Status(kSwWrongData);
  const int keyReference = data[2];
  if (!IsPinReference(keyReference) && keyReference != kFixedKeyReference) {
    return Status(kSwReferenceNotFound);
  }
  if (command.p2 != kEstablishP2) {
    if (data.size() != 3) return Status(kSwWrongData);
    state.power.purpose = SecurityPurpose{command.p2, keyReference};
    return Status(kSwOk);
  }
  // 94 (n+1) lead random: the lead byte is not interpreted.
  if (data.size() != 3 + 2 + 1 + kHostRandomBytes || data[3] != kTagHostRandom ||
      data[4] != 1 + kHostRandomBytes) {
    return Status(kSwWrongData);
  }
  // A purpose set earlier survives only when the new session uses the same key reference;
  // otherwise it is reset.
  if (state.power.purpose.keyReference != keyReference) state.power.purpose = SecurityPurpose{};
  // The data is 95 01 kr 94 09 lead and then the random, 14 bytes in all, so the random begins at
  // offset 6.
  EstablishSession(state, keyReference, data.data() + 6, kHostRandomBytes);
  return Status(kSwOk);
}

Reply GetChallenge(TokenState& state, const Command& command) {
  if (command.p1 != 0 || command.p2 != 0) return Status(kSwWrongP1P2);
  if (!command.data.empty() || !command.le ||
      (*command.le != kShortChallenge && *command.le != kLongChallenge)) {
    return Status(kSwWrongLength);
  }
  Reply reply{std::vector<std::uint8_t>(static_cast<std::size_t>(*command.le)), kSwOk};
  for (auto& byte : reply.data) byte = static_cast<std::uint8_t>(state.random());
  ChallengeIv iv;
  std::copy(reply.data.begin(), reply.data.begin() + kChallengeIvBytes, iv.begin());
  // Only the first 8 bytes are kept, also for a 16-byte challenge, and each new challenge replaces
  // the previous IV.
  state.power.challengeIv = iv;
  return reply;
}
}  // namespace sim
