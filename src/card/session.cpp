// Secure-messaging sessions: the host random, the session key agreed with the
// token, and the session record's three buffers from opening to closing.
#include "card/session.h"

#include <array>
#include <cstring>
#include <new>

#include "card/apdu.h"
#include "card/digest.h"
#include "card/status.h"
#include "platform/system.h"
#include "support/wipe.h"

namespace vel {
namespace {
constexpr int kHostRandomSize = 8;
constexpr int kChallengeSize = 8;
constexpr int kIvBufferSize = 16;
constexpr int kEstablishSessionP2 = 0x00;
constexpr int kHostRandomLeadByte = 0x02;
constexpr int kHmacAccepted = 1;

// Values of a freshly opened session record.
constexpr std::int32_t kSessionClaBits = 0x0C;
constexpr std::int32_t kSessionPaddingIndicator = 1;
constexpr std::int32_t kSessionCommandCase = 3;

// Allocates capacity zeroed bytes and fills the first size of them, so size must not exceed
// capacity. The caller owns the result, which is null when the allocation fails.
std::uint8_t* CopyOf(const std::uint8_t* source, int size, int capacity) {
  std::uint8_t* copy = new (std::nothrow) std::uint8_t[capacity]();
  if (copy != nullptr) std::memcpy(copy, source, size);
  return copy;
}

// Takes the pointer by reference to null it, which makes a second close harmless. size must be the
// allocated capacity, or the tail stays unwiped.
void WipeAndFree(std::uint8_t*& buffer, int size) {
  if (buffer == nullptr) return;
  SecureWipe(buffer, size);
  delete[] buffer;
  buffer = nullptr;
}
}  // namespace

const char* FixedSessionKey() { return VELCSP_FIXED_SESSION_KEY; }

int FillRandom(std::uint8_t* buffer, int count) {
  // A negative count would become a huge size_t in the cast below.
  if (count < 0) return kCardRefused;
  return OsRandom(buffer, static_cast<std::size_t>(count)) ? 0 : kCardRefused;
}

int DeriveSessionKey(DeviceHandle handle, int keyReference, const std::uint8_t* secret,
                     int secretLength, std::uint8_t* key, int* keyLength) {
  std::array<std::uint8_t, kHostRandomSize> hostRandom{};
  if (FillRandom(hostRandom.data(), kHostRandomSize) != 0) return kCardRefused;
  return DeriveSessionKeyWith(handle, keyReference, hostRandom.data(), secret, secretLength, key,
                              keyLength);
}

int DeriveSessionKeyWith(DeviceHandle handle, int keyReference, const std::uint8_t* hostRandom,
                         const std::uint8_t* secret, int secretLength, std::uint8_t* key,
                         int* keyLength) {
  // The token gets the host random before the key is computed here, since both sides derive from
  // it. Any status but 0x9000 goes back unchanged, with key and keyLength untouched.
  const int status = SetSecurityEnvironment(handle, kEstablishSessionP2, keyReference, hostRandom,
                                            kHostRandomSize, kHostRandomLeadByte, nullptr);
  if (status != kSwSuccess) return status;
  std::array<std::uint8_t, kDigestSize> digest{};
  // Eight bytes are well within the 64-byte message limit of hmac_sha, so only a negative
  // secretLength makes it refuse.
  const bool derived =
      hmac_sha(hostRandom, kHostRandomSize, secret, secretLength, digest.data()) == kHmacAccepted;
  if (derived) {
    // The first 16 of the 20 digest bytes are kept: 0 to 7 serve as K1, 8 to 15 as K2.
    std::memcpy(key, digest.data(), kSessionKeySize);
    *keyLength = kSessionKeySize;
  }
  SecureWipe(digest.data(), digest.size());
  return derived ? kSwSuccess : kCardRefused;
}

// Overwrites the record's pointers without freeing them, so a session that is still open must be
// closed first.
int OpenSmSession(DeviceHandle handle, SmSession* session, const std::uint8_t* key, int keyLength) {
  if (session == nullptr || key == nullptr || keyLength != kSessionKeySize) return kCardRefused;
  std::array<std::uint8_t, kChallengeSize> challenge{};
  const int status = GetChallenge(handle, challenge.data(), kChallengeSize, nullptr);
  if (status != kSwSuccess) return status;

  // Built in a local record, so that a failed allocation leaves the caller's record as it was. The
  // zeroed pointers let CloseSmSession clean up a partial set.
  SmSession opened{};
  opened.SessionKey = CopyOf(key, kSessionKeySize, kSessionKeySize);
  opened.KeyCopy = CopyOf(key, kSessionKeySize, kSessionKeySize);
  // The challenge fills bytes 0 to 7, the part the cipher uses as IV; bytes 8 to 15 stay zero.
  opened.Iv = CopyOf(challenge.data(), kChallengeSize, kIvBufferSize);
  if (opened.SessionKey == nullptr || opened.KeyCopy == nullptr || opened.Iv == nullptr) {
    CloseSmSession(&opened);
    return kCardRefused;
  }
  opened.Reserved0 = 0;
  opened.SmClaBits = kSessionClaBits;
  opened.PaddingIndicator = kSessionPaddingIndicator;
  opened.MacPrefix = 0;
  opened.Reserved1 = 1;
  opened.CommandCase = kSessionCommandCase;
  *session = opened;
  return kSwSuccess;
}

// session must not be null, and its buffers must come from OpenSmSession or be null, because they
// are released with delete[].
int CloseSmSession(SmSession* session) {
  WipeAndFree(session->SessionKey, kSessionKeySize);
  WipeAndFree(session->KeyCopy, kSessionKeySize);
  WipeAndFree(session->Iv, kIvBufferSize);
  return kSwSuccess;
}
}  // namespace vel
