// The module's side of the token conversation, built by hand for the tests.
#include "token_driver.h"

#include <algorithm>

#include "card/digest.h"
#include "card/status.h"

namespace simtest {
// Takes the head by value, so appending leaves the caller's bytes as they were.
Bytes Concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

namespace {
// A response of fewer than two bytes has no status word.
Response SplitStatus(Bytes reply) {
  if (reply.size() < 2) return Response{{}, -1};
  // The last two bytes form the status, high byte first: 90 00 becomes 0x9000. They are then cut
  // off, leaving only the data.
  const int sw = reply[reply.size() - 2] << 8 | reply[reply.size() - 1];
  reply.resize(reply.size() - 2);
  return Response{reply, sw};
}
}  // namespace

// The lambda holds a reference, so the token has to outlive the driver.
TokenDriver::TokenDriver(sim::SimToken& token)
    : transmit_([&token](const Bytes& apdu) { return token.Transmit(apdu.data(), apdu.size()); }) {}

Response TokenDriver::Send(const Bytes& apdu) { return SplitStatus(transmit_(apdu)); }

int TokenDriver::OpenSession(int keyReference, const std::string& secret) {
  // Lc 0E covers 14 bytes: three for the key reference, then 94 09 02 and the 8 random bytes.
  Bytes mse = {0x00, 0x22, 0xF1, 0x00, 0x0E, 0x95, 0x01, static_cast<std::uint8_t>(keyReference),
               0x94, 0x09, 0x02};
  mse.insert(mse.end(), kHostRandom.begin(), kHostRandom.end());
  // The secret is not part of this command, so a wrong one goes unnoticed until the token checks a
  // protected command.
  const int sw = Send(mse).sw;
  if (sw != vel::kSwSuccess) return sw;
  std::uint8_t digest[vel::kDigestSize];
  hmac_sha(kHostRandom.data(), static_cast<int>(kHostRandom.size()),
           reinterpret_cast<const std::uint8_t*>(secret.data()), static_cast<int>(secret.size()),
           digest);
  // Only the first 16 bytes of the digest become the session key.
  std::copy(digest, digest + key_.size(), key_.begin());
  // Starts from an empty session so that nothing carries over from an earlier one. The pointers
  // set below lead into this driver's own arrays, so the driver must stay in place while the
  // session is in use.
  session = SmSession{};
  session.PaddingIndicator = 1;
  session.SmClaBits = 0x0C;
  session.CommandCase = 3;
  session.Reserved1 = 1;
  session.Iv = iv_.data();
  session.KeyCopy = key_.data();
  session.SessionKey = key_.data();
  return FreshChallenge();
}

int TokenDriver::FreshChallenge() {
  const Response challenge = Send({0x00, 0x84, 0x00, 0x00, 0x08});
  if (challenge.sw != vel::kSwSuccess) return challenge.sw;
  // The 8 requested bytes fill the first half of the 16-byte IV. Since session.Iv points at this
  // array, the open session picks up the new value at once.
  std::copy(challenge.data.begin(), challenge.data.end(), iv_.begin());
  return challenge.sw;
}

Bytes TokenDriver::Wrap(const Bytes& plain, int commandCase) {
  std::array<std::uint8_t, vel::kApduBufferSize> buffer{};
  std::copy(plain.begin(), plain.end(), buffer.begin());
  session.CommandCase = commandCase;
  const int length =
      CAPDUtoSM(&session, buffer.data(), static_cast<int>(plain.size()), buffer.data());
  // A codec error becomes an empty command, which SendProtected reports as -1 without sending
  // anything.
  if (length < 0) return {};
  return Bytes(buffer.begin(), buffer.begin() + length);
}

Response TokenDriver::Unwrap(const Bytes& response) {
  const Response sent = SplitStatus(response);
  // An error status is returned as it came, without unwrapping, so callers see the token's own
  // reason.
  if (sent.sw != vel::kSwSuccess) return sent;
  std::array<std::uint8_t, vel::kApduBufferSize> out{};
  int dataLength = 0;
  const int sw = vel::UnwrapSmResponse(&session, sent.sw, sent.data.data(),
                                       static_cast<int>(sent.data.size()), out.data(),
                                       static_cast<int>(out.size()), &dataLength);
  if (sw < 0) return Response{{}, sw};
  return Response{Bytes(out.begin(), out.begin() + dataLength), sw};
}

Response TokenDriver::SendProtected(const Bytes& plain, int commandCase) {
  const Bytes wrapped = Wrap(plain, commandCase);
  // -1 cannot be mistaken for a token status, as those run from 0 to FFFF.
  if (wrapped.empty()) return Response{{}, -1};
  return Unwrap(transmit_(wrapped));
}
}  // namespace simtest
