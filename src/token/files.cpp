// Chunked token file transfers: plain, under a caller's session, or under a
// fresh fixed-key session, with every length checked before it is used.
#include "token/files.h"

#include <cstring>

#include "card/apdu.h"
#include "card/digest.h"
#include "card/session.h"
#include "card/status.h"
#include "support/wipe.h"

namespace vel {
namespace {
// P1 P2 carry the offset; bit 8 of P1 would turn it into a short file reference.
constexpr int kMaxFileEnd = 0x8000;
constexpr int kChallengeSize = 8;
constexpr int kHostRandomSize = 8;
constexpr int kEnvironmentKeyImport = 5;  // MANAGE SECURITY ENVIRONMENT P2 before a keyed write

// Subtracting the count, already known not to be negative, avoids the overflow that offset + count
// could have. With 128 bytes, offset 0x7F80 is the last one accepted. A null buffer passes only
// with a count of 0.
bool TransferInBounds(int offset, const void* buffer, int count) {
  if (offset < 0 || count < 0) return false;
  if (count > 0 && buffer == nullptr) return false;
  return offset <= kMaxFileEnd - count;
}

// A null path means the file already selected, which lets callers select once and then make
// several transfers.
int SelectGivenPath(DeviceHandle handle, const std::uint8_t* path, int pathLength) {
  if (path == nullptr) return kSwSuccess;
  return SelectPath(handle, path, pathLength, nullptr);
}

// A protected transfer of several commands takes a fresh challenge as the IV of each.
int RefreshIv(DeviceHandle handle, SmSession* session) {
  if (session == nullptr) return kSwSuccess;
  // The session must bring its own IV buffer of at least 8 bytes; the challenge is written through
  // that pointer.
  if (session->Iv == nullptr) return kCardRefused;
  std::uint8_t challenge[kApduBufferSize] = {};
  const int status = GetChallenge(handle, challenge, kChallengeSize, nullptr);
  if (status != kSwSuccess) return status;
  // Reached only when the token delivered a challenge, so a failed request leaves the previous IV
  // untouched.
  std::memcpy(session->Iv, challenge, kChallengeSize);
  return kSwSuccess;
}

// Walks the byte count in 128-byte pieces; step(offset, position, length)
// moves one piece and returns its status.
template <typename Step>
int ForEachChunk(DeviceHandle handle, int offset, int count, SmSession* session, Step step) {
  // 300 bytes from offset 0 go as 128, 128 and 44 bytes at offsets 0, 128 and 256. The first
  // failure ends the walk, and pieces already moved stay moved. A count of 0 succeeds without a
  // command.
  for (int done = 0; done < count; done += kFileChunk) {
    const int length = count - done < kFileChunk ? count - done : kFileChunk;
    // Must come directly before the step, so that each protected command uses the IV just fetched.
    int status = RefreshIv(handle, session);
    if (status != kSwSuccess) return status;
    status = step(offset + done, done, length);
    if (status != kSwSuccess) return status;
  }
  return kSwSuccess;
}
}  // namespace

// Plain read: the null session makes ForEachChunk skip the challenges.
int TokenReadFile(DeviceHandle handle, const std::uint8_t* path, int pathLength, int offset,
                  std::uint8_t* destination, int count) {
  if (!TransferInBounds(offset, destination, count)) return kCardRefused;
  const int status = SelectGivenPath(handle, path, pathLength);
  if (status != kSwSuccess) return status;
  return ForEachChunk(handle, offset, count, nullptr, [&](int at, int done, int length) {
    return ReadBinary(handle, at, destination + done, length, nullptr);
  });
}

int TokenReadFileSm(DeviceHandle handle, const std::uint8_t* path, int pathLength, int offset,
                    std::uint8_t* destination, int count, SmSession* session) {
  if (!TransferInBounds(offset, destination, count)) return kCardRefused;
  const int status = SelectGivenPath(handle, path, pathLength);
  if (status != kSwSuccess) return status;
  // Without this test a null session would pass through RefreshIv and turn the protected read into
  // a plain one. The path has been selected by then.
  if (session == nullptr) return kCardRefused;
  return ForEachChunk(handle, offset, count, session, [&](int at, int done, int length) {
    return ReadBinary(handle, at, destination + done, length, session);
  });
}

// Serves both kinds of write: a null session sends plain commands, any other protects each piece
// under its own challenge.
int TokenWriteFile(DeviceHandle handle, const std::uint8_t* path, int pathLength, int offset,
                   const std::uint8_t* source, int count, SmSession* session) {
  if (!TransferInBounds(offset, source, count)) return kCardRefused;
  const int status = SelectGivenPath(handle, path, pathLength);
  if (status != kSwSuccess) return status;
  return ForEachChunk(handle, offset, count, session, [&](int at, int done, int length) {
    return UpdateBinary(handle, at, source + done, length, session);
  });
}

// Runs a whole session around one write: select the file, set the environment for the fixed key,
// derive a session key from fresh random bytes, open the session, write, close.
int TokenWriteFileAuth(DeviceHandle handle, const std::uint8_t* path, int pathLength, int offset,
                       const std::uint8_t* source, int count) {
  if (!TransferInBounds(offset, source, count)) return kCardRefused;
  std::uint8_t hostRandom[kHostRandomSize];
  // Drawn before the first command, so a failure here leaves the token's selection and security
  // environment alone.
  if (FillRandom(hostRandom, kHostRandomSize) != 0) return kCardRefused;
  int status = SelectGivenPath(handle, path, pathLength);
  if (status != kSwSuccess) return status;
  status =
      SetSecurityEnvironment(handle, kEnvironmentKeyImport, kKeyRefFixed, nullptr, 0, 0, nullptr);
  if (status != kSwSuccess) return status;

  const char* secret = FixedSessionKey();
  std::uint8_t key[kDigestSize] = {};
  int keyLength = 0;
  // From here on a failure no longer returns at once but falls through to the wipe, so the derived
  // key is cleared on every path.
  status = DeriveSessionKeyWith(handle, kKeyRefFixed, hostRandom,
                                reinterpret_cast<const std::uint8_t*>(secret),
                                static_cast<int>(std::strlen(secret)), key, &keyLength);
  if (status == kSwSuccess) {
    SmSession session = {};
    status = OpenSmSession(handle, &session, key, keyLength);
    if (status == kSwSuccess) {
      // The file was selected above, so no path is passed; selecting is not repeated inside the
      // session.
      status = TokenWriteFile(handle, nullptr, 0, offset, source, count, &session);
      // Runs whether or not the write succeeded, and the status returned stays that of the write.
      CloseSmSession(&session);
    }
  }
  SecureWipe(key, sizeof key);
  return status;
}
}  // namespace vel
