// Token-side secure messaging: session keys, protected commands, protected replies.
#include "sim/token/secure_channel.h"

#include <algorithm>

#include "card/des.h"
#include "card/digest.h"
#include "sim/token/pin_state.h"
#include "sim/token/token_status.h"
#include "support/wipe.h"

namespace sim {
namespace {
// Runs the token's end of an encrypted and authenticated exchange. EstablishSession must succeed
// first and leaves the key and its reference in state.power.session; OpenProtectedCommand then
// splits a command, checks its MAC, updates the PIN counter and decrypts the data; WrapReply
// encrypts the answer and adds its status and MAC. The IV that OpenProtectedCommand hands out is
// meant for WrapReply, so that both directions start from the same one.
constexpr std::uint8_t kTagCipherData = 0x87;
constexpr std::uint8_t kTagLe = 0x97;
constexpr std::uint8_t kTagStatus = 0x99;
constexpr std::uint8_t kTagMac = 0x8E;
constexpr std::uint8_t kPaddingIndicator = 0x01;
constexpr std::uint8_t kLongLength = 0x81;
constexpr std::uint8_t kPadByte = 0x80;
constexpr std::size_t kMacBytes = 8;
constexpr std::size_t kBlock = 8;
constexpr std::size_t kMaxShortObject = 0xFF;

// The cipher is copied, but mac points into the command data, which must outlive it.
struct Objects {
  std::vector<std::uint8_t> cipher;  // value of 87, indicator byte included
  std::optional<int> le;
  std::size_t macInputLength = 0;    // bytes before the 8E object
  const std::uint8_t* mac = nullptr;
};

// 87, 97 and a final 8E; nothing for any other layout.
std::optional<Objects> SplitObjects(const std::vector<std::uint8_t>& data) {
  Objects objects;
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 2) return std::nullopt;
    const std::uint8_t tag = data[at];
    std::size_t length = data[at + 1];
    std::size_t header = 2;
    if (length == kLongLength) {
      if (data.size() - at < 3) return std::nullopt;
      length = data[at + 2];
      header = 3;
    } else if (length > kLongLength) {
      return std::nullopt;
    }
    if (data.size() - at - header < length) return std::nullopt;
    const std::uint8_t* value = data.data() + at + header;
    if (tag == kTagMac) {
      // The MAC object must close the data, so no object can follow it unprotected.
      if (length != kMacBytes || at + header + length != data.size()) return std::nullopt;
      objects.macInputLength = at;
      objects.mac = value;
      return objects;
    }
    // An empty cipher stands for one not yet seen, so a zero length has to be refused or a second
    // 87 would pass.
    if (tag == kTagCipherData && objects.cipher.empty() && length > 0) {
      objects.cipher.assign(value, value + length);
    } else if (tag == kTagLe && !objects.le && length == 1) {
      objects.le = value[0];
    } else {
      return std::nullopt;
    }
    at += header + length;
  }
  return std::nullopt;
}

void Mac(const SmSessionState& session, const ChallengeIv& iv, std::vector<std::uint8_t> input,
         std::uint8_t* mac) {
  Cal3DES(input.data(), mac, vel::kDesMac8, static_cast<int>(input.size()), session.key.data(),
          session.key.data() + 8, iv.data());
}

void PadBlock(std::vector<std::uint8_t>& bytes) {
  const std::size_t length = bytes.size();
  // Makes room for up to a block of padding before PadToBlock writes in place; the second resize
  // cuts back to the length it returns.
  bytes.resize(length + kBlock);
  bytes.resize(static_cast<std::size_t>(vel::PadToBlock(bytes.data(), static_cast<int>(length))));
}

bool SameMac(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint8_t difference = 0;
  // Runs through all eight bytes without an early exit, so the time taken does not tell where the
  // first difference is.
  for (std::size_t i = 0; i < kMacBytes; ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

// CBC decryption with the ISO padding removed; nothing when either fails.
std::optional<std::vector<std::uint8_t>> Decrypt(const SmSessionState& session,
                                                 const ChallengeIv& iv,
                                                 const std::vector<std::uint8_t>& cipher) {
  // Reads the first byte at once, so the caller must not pass an empty vector.
  if (cipher[0] != kPaddingIndicator) return std::nullopt;
  std::vector<std::uint8_t> plain(cipher.begin() + 1, cipher.end());
  if (plain.empty() || plain.size() % kBlock != 0) return std::nullopt;
  Cal3DES(plain.data(), plain.data(), vel::kDesCbcDecrypt, static_cast<int>(plain.size()),
          session.key.data(), session.key.data() + 8, iv.data());
  while (!plain.empty() && plain.back() == 0) plain.pop_back();
  // A block 41 42 80 00 00 00 00 00 gives 41 42; without the 80 the padding is wrong. A block of
  // 80 and seven zeros gives empty data, which is accepted.
  if (plain.empty() || plain.back() != kPadByte) return std::nullopt;
  plain.pop_back();
  return plain;
}
}  // namespace

bool EstablishSession(TokenState& state, int keyReference, const std::uint8_t* hostRandom,
                      std::size_t randomLength) {
  SmSessionState& session = state.power.session;
  vel::SecureWipe(session.key.data(), session.key.size());
  // The old session is gone before the secret is looked up, so a failure leaves none: reference 0
  // means no session.
  session.keyReference = 0;
  std::optional<std::string> secret = SessionSecret(state, keyReference);
  if (!secret) return false;
  std::uint8_t digest[vel::kDigestSize];
  const int derived =
      hmac_sha(hostRandom, static_cast<int>(randomLength),
               reinterpret_cast<const std::uint8_t*>(secret->data()),
               static_cast<int>(secret->size()), digest);
  vel::SecureWipe(secret->data(), secret->size());
  if (derived != 1) return false;
  std::copy(digest, digest + kSessionKeyBytes, session.key.begin());
  vel::SecureWipe(digest, sizeof digest);
  session.keyReference = keyReference;
  return true;
}

int OpenProtectedCommand(TokenState& state, const Command& wrapped, Command* plain,
                         ChallengeIv* iv) {
  const SmSessionState& session = state.power.session;
  if (session.keyReference == 0 || !state.power.challengeIv) return kSwSecurityNotSatisfied;
  const int keyReference = session.keyReference;
  const bool pinSession = IsPinReference(keyReference);
  // Comes before the MAC check, so a blocked PIN gets no further guesses.
  if (pinSession && PinTriesLeft(state, keyReference) == 0) return kSwPinBlocked;

  std::optional<Objects> objects = SplitObjects(wrapped.data);
  if (!objects) return kSwSmObjectsWrong;
  *iv = *state.power.challengeIv;
  // The header fills one block on its own: CLA, INS, P1, P2, 80 00 00 00. Objects placed before
  // the MAC add more bytes, and only then is padding needed.
  std::vector<std::uint8_t> macInput = {static_cast<std::uint8_t>(wrapped.cla | kClaProtectedBits),
                                        wrapped.ins, wrapped.p1, wrapped.p2, kPadByte, 0, 0, 0};
  macInput.insert(macInput.end(), wrapped.data.begin(),
                  wrapped.data.begin() + static_cast<std::ptrdiff_t>(objects->macInputLength));
  if (objects->macInputLength > 0) PadBlock(macInput);
  std::uint8_t expected[kMacBytes];
  Mac(session, *iv, std::move(macInput), expected);
  if (!SameMac(expected, objects->mac)) {
    if (pinSession) CountPinFailure(state, keyReference);
    return kSwSmObjectsWrong;
  }
  // Done before decryption: the MAC has proved the PIN, so bad padding below costs no try.
  if (pinSession) CountPinSuccess(state, keyReference);

  Command opened;
  opened.cla = static_cast<std::uint8_t>(wrapped.cla & ~kClaProtectedBits);
  opened.ins = wrapped.ins;
  opened.p1 = wrapped.p1;
  opened.p2 = wrapped.p2;
  opened.le = objects->le;
  opened.sessionKeyReference = keyReference;
  if (!objects->cipher.empty()) {
    std::optional<std::vector<std::uint8_t>> data = Decrypt(session, *iv, objects->cipher);
    if (!data) return kSwSmObjectsWrong;
    opened.data = std::move(*data);
  }
  *plain = std::move(opened);
  return kSwOk;
}

std::optional<std::vector<std::uint8_t>> WrapReply(const SmSessionState& session,
                                                   const ChallengeIv& iv, const Reply& reply) {
  std::vector<std::uint8_t> out;
  if (!reply.data.empty()) {
    std::vector<std::uint8_t> cipher(reply.data);
    PadBlock(cipher);
    const std::size_t objectLength = cipher.size() + 1;
    // A cipher of 248 bytes makes 249 with the indicator and fits; the next size, 256, makes 257
    // and does not.
    if (objectLength > kMaxShortObject) return std::nullopt;
    Cal3DES(cipher.data(), cipher.data(), vel::kDesCbcEncrypt, static_cast<int>(cipher.size()),
            session.key.data(), session.key.data() + 8, iv.data());
    out.push_back(kTagCipherData);
    // From 128 on the length needs the prefix: a cipher of 128 bytes starts 87 81 81 01, one of
    // 120 starts 87 79 01.
    if (objectLength >= 0x80) out.push_back(kLongLength);
    out.push_back(static_cast<std::uint8_t>(objectLength));
    out.push_back(kPaddingIndicator);
    out.insert(out.end(), cipher.begin(), cipher.end());
  }
  out.insert(out.end(), {kTagStatus, 2, static_cast<std::uint8_t>(reply.sw >> 8),
                         static_cast<std::uint8_t>(reply.sw)});
  // The padding goes into the MAC alone and is not sent, hence the copy.
  std::vector<std::uint8_t> macInput(out);
  PadBlock(macInput);
  std::uint8_t mac[kMacBytes];
  Mac(session, iv, std::move(macInput), mac);
  out.push_back(kTagMac);
  out.push_back(kMacBytes);
  out.insert(out.end(), mac, mac + kMacBytes);
  // The outer status is fixed at 90 00; the real one is in the 99 object, under the MAC.
  out.push_back(static_cast<std::uint8_t>(kSwOk >> 8));
  out.push_back(static_cast<std::uint8_t>(kSwOk & 0xFF));
  return out;
}
}  // namespace sim

