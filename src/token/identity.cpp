// The token's serial number under the fixed-key session, the flags file 1F01,
// and the forwarded dynamic-code commands.
#include "token/identity.h"

#include <cstring>
#include <memory>
#include <new>

#include "card/apdu.h"
#include "card/digest.h"
#include "card/session.h"
#include "card/status.h"
#include "device/device.h"
#include "platform/transport.h"
#include "support/wipe.h"
#include "token/files.h"
#include "token/guard.h"

namespace vel {
namespace {
// Answers queries about a token by turning each into a serial read, a flags-file access or a short
// raw command. The serial is read inside a session that lives for that one call: a key is derived
// from the fixed secret, the session is opened, used and closed, and the text is then shortened.
// Flag reads and writes go through the token file helpers without a session, and the dynamic-code
// commands share one sender. The exported functions at the end wrap these helpers so that no
// exception reaches the caller. Some return a status word, others a plain number in which 0 also
// covers failure.
constexpr int kSerialTextSize = 17;
constexpr int kSerialFullLength = 16;
constexpr char kSerialPadding[] = "000000";
constexpr int kSerialPaddingLength = sizeof kSerialPadding - 1;
constexpr int kSerialCommandP2 = 3;
// Zeroed room after the list, so that its last name is always terminated.
constexpr int kListSlack = 10;

constexpr int kFlagsDefaultPinAt = 0;
constexpr int kFlagsRetryLimitAt = 4;
constexpr int kFlagsOpenPageAt = 8;
// Reads and writes at offset 8 cover bytes 8 to 15, so they stay clear of the default-PIN byte at
// 0 and the retry code at 4.
constexpr int kFlagsReadSize = 8;
constexpr int kRetryLimitRead = 4;
constexpr std::uint8_t kRetryCodeSix = 1;
constexpr int kTriesSix = 6;
constexpr int kTriesTen = 10;

constexpr int kDynamicCodeSize = 8;
constexpr int kApduHeaderSize = 5;
constexpr std::uint8_t kDynamicSupport[] = {0x80, 0x84, 0x00, 0x00, 0x00};
constexpr std::uint8_t kDynamicInit[] = {0x80, 0xD6, 0x00, 0x00, kDynamicCodeSize};
constexpr std::uint8_t kDynamicRemove[] = {0x80, 0x0E, 0x00, 0x00, 0x00};

// "000000" followed by ten characters stands for the ten characters.
void NormaliseSerial(char* sn) {
  // The bounded length gives 17 for text with no terminator in its first 17 bytes, and such text
  // is left alone. "0000001234567890" becomes "1234567890": the move takes 11 bytes, ten
  // characters and the terminator, and the ranges overlap, which memmove allows.
  if (strnlen(sn, kSerialTextSize) == kSerialFullLength &&
      std::memcmp(sn, kSerialPadding, kSerialPaddingLength) == 0)
    std::memmove(sn, sn + kSerialPaddingLength, kSerialFullLength - kSerialPaddingLength + 1);
}

int ReadSerial(DeviceHandle handle, char* sn) {
  const char* secret = FixedSessionKey();
  std::uint8_t key[kDigestSize] = {};
  int keyLength = 0;
  int status = DeriveSessionKey(handle, kKeyRefFixed, reinterpret_cast<const std::uint8_t*>(secret),
                                static_cast<int>(std::strlen(secret)), key, &keyLength);
  SmSession session = {};
  if (status == kSwSuccess) status = OpenSmSession(handle, &session, key, keyLength);
  // The derived key is wiped before the status is tested, so the early return on a failed
  // derivation or opening leaves no copy in this buffer.
  SecureWipe(key, sizeof key);
  if (status != kSwSuccess) return status;
  session.CommandCase = kSmCaseLe;
  status = VelKa_GetSn(handle, kSerialCommandP2, sn, &session);
  // Closed whatever the serial command returned; its status is kept and handed back afterwards.
  CloseSmSession(&session);
  NormaliseSerial(sn);
  return status;
}

// Returns 1 with the serial of the first listed device, or 0 when there is none or a step fails.
// On success 17 bytes go to sn, even for a ten-character serial, and length excludes the
// terminator; on failure neither is written.
int FirstTokenSerial(char* sn, int* length) {
  int listLength = 0;
  int count = 0;
  if (VelCSP_ListAllDev(nullptr, &listLength, &count) != 0 || count <= 0) return 0;
  // The list may grow between the two calls and the device layer copies all of
  // it, so the buffer holds the largest list a pipe reply can carry.
  const int capacity = kPipeBufferSize + kListSlack;
  std::unique_ptr<char[]> list(new (std::nothrow) char[capacity]());
  if (!list) return 0;
  if (VelCSP_ListAllDev(list.get(), &listLength, &count) != 0 || count <= 0) return 0;

  DeviceHandle handle = 0;
  // The length stops at the first zero byte, so just the first name in the list is opened.
  if (VelCSP_OpenDev(list.get(), static_cast<int>(strnlen(list.get(), capacity)), &handle) != 0)
    return 0;
  char serial[kSerialTextSize + 1] = {};
  int result = 0;
  if (ReadSerial(handle, serial) == kSwSuccess) {
    std::memcpy(sn, serial, sizeof serial - 1);
    *length = static_cast<int>(std::strlen(serial));
    result = 1;
  }
  if (handle != 0) VelCSP_CloseDev(handle);
  return result;
}

// One plain read of the flags file; the byte at offset, or -1 when unreadable.
int ReadFlag(DeviceHandle handle, int offset, int count) {
  // The buffer holds eight bytes, so count must not exceed kFlagsReadSize.
  std::uint8_t flags[kFlagsReadSize] = {};
  if (TokenReadFile(handle, kPathFlags, sizeof kPathFlags, offset, flags, count) != kSwSuccess)
    return -1;
  // The read starts at offset, so the wanted byte lands at index 0. As an unsigned byte it is 0 to
  // 255 and cannot be confused with -1.
  return flags[0];
}

// Returns the transmit result unchanged and drops any response data.
int SendDynamicCode(DeviceHandle handle, const std::uint8_t* command, int length) {
  std::uint8_t response[kApduBufferSize] = {};
  int dataLength = 0;
  return TransmitApdu(handle, command, length, response, &dataLength);
}

int IsDefaultPin(DeviceHandle handle) {
  // An unreadable file gives -1, which is not 0, so it is reported as 0, the same as a changed
  // PIN.
  return ReadFlag(handle, kFlagsDefaultPinAt, kFlagsReadSize) == 0 ? 1 : 0;
}

int PinMaxTryTimes(DeviceHandle handle) {
  const int code = ReadFlag(handle, kFlagsRetryLimitAt, kRetryLimitRead);
  if (code < 0) return 0;
  // Code 1 means six tries; every other readable value, 0 included, means ten.
  return code == kRetryCodeSix ? kTriesSix : kTriesTen;
}

int IsOpenPage(DeviceHandle handle) {
  return ReadFlag(handle, kFlagsOpenPageAt, kFlagsReadSize) == 1 ? 1 : 0;
}

// The flag byte is followed by seven zero bytes.
int ChangeOpenPageFlag(DeviceHandle handle, int value) {
  // Only the low byte is kept: 257 is stored as 1 and reads back as open, while 256 is stored as
  // 0.
  const std::uint8_t flags[kFlagsReadSize] = {static_cast<std::uint8_t>(value & 0xFF)};
  const int status = TokenWriteFile(handle, kPathFlags, sizeof kPathFlags, kFlagsOpenPageAt, flags,
                                    sizeof flags, nullptr);
  return status == kSwSuccess ? 1 : 0;
}

int IsSupportDynamicCode(DeviceHandle handle) {
  // Any status but success counts as unsupported, a failed transmission included.
  return SendDynamicCode(handle, kDynamicSupport, sizeof kDynamicSupport) == kSwSuccess ? 1 : 0;
}

// The command's length byte is fixed at 8, so exactly 8 bytes are taken; any
// other length is refused instead of reading past the caller's buffer.
int InitDynamicCode(DeviceHandle handle, const std::uint8_t* data, int length) {
  if (data == nullptr || length != kDynamicCodeSize) return kCardRefused;
  // Thirteen bytes: the five-byte header, whose last byte is the length 8, then the data.
  std::uint8_t command[kApduHeaderSize + kDynamicCodeSize];
  std::memcpy(command, kDynamicInit, kApduHeaderSize);
  std::memcpy(command + kApduHeaderSize, data, kDynamicCodeSize);
  return SendDynamicCode(handle, command, sizeof command);
}
}  // namespace
}  // namespace vel

VEL_API int VEL_WINAPI VelXe_GetSn(DeviceHandle handle, char* sn) {
  if (sn == nullptr) return vel::kCardRefused;
  return vel::GuardExport(vel::kCardRefused, [&] { return vel::ReadSerial(handle, sn); });
}

// Unlike VelXe_GetSn, which returns a status word, this reports success as 1 and failure as 0.
VEL_API int VEL_WINAPI GetSN(char* sn, int* length) {
  if (sn == nullptr || length == nullptr) return 0;
  return vel::GuardExport(0, [&] { return vel::FirstTokenSerial(sn, length); });
}

VEL_API int VEL_WINAPI Vel_IsDefaultPin(DeviceHandle handle) {
  return vel::GuardExport(0, [&] { return vel::IsDefaultPin(handle); });
}

// Gives 6 or 10, or 0 when the limit could not be read.
VEL_API int VEL_WINAPI Vel_GetPinMaxTryTimes(DeviceHandle handle) {
  return vel::GuardExport(0, [&] { return vel::PinMaxTryTimes(handle); });
}

VEL_API int VEL_WINAPI Vel_IsOpenPage(DeviceHandle handle) {
  return vel::GuardExport(0, [&] { return vel::IsOpenPage(handle); });
}

VEL_API int VEL_WINAPI Vel_ChangeOpenPageFlag(DeviceHandle handle, int value) {
  return vel::GuardExport(0, [&] { return vel::ChangeOpenPageFlag(handle, value); });
}

VEL_API int VEL_WINAPI Velxe_IsSupportDynamicCode(DeviceHandle handle) {
  return vel::GuardExport(0, [&] { return vel::IsSupportDynamicCode(handle); });
}

VEL_API int VEL_WINAPI Velxe_InitDynamicCode(DeviceHandle handle, const std::uint8_t* data,
                                             int length) {
  return vel::GuardExport(vel::kCardRefused,
                          [&] { return vel::InitDynamicCode(handle, data, length); });
}

// Sends the bare five-byte header with no data and returns the resulting status.
VEL_API int VEL_WINAPI Velxe_RemoveDynamicCode(DeviceHandle handle) {
  return vel::GuardExport(vel::kCardRefused, [&] {
    return vel::SendDynamicCode(handle, vel::kDynamicRemove, sizeof vel::kDynamicRemove);
  });
}
