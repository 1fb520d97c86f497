// PIN verification, change and rewrite: the user PIN proven through a
// PIN-keyed read, the security-officer PIN sent plainly or under a session.
#include <cstring>

#include "card/apdu.h"
#include "card/session.h"
#include "card/status.h"
#include "device/device.h"
#include "support/wipe.h"
#include "token/files.h"
#include "token/identity.h"
#include "token/pin.h"
#include "ui/pin_rules.h"

namespace vel {
namespace {
constexpr int kFlagsReadSize = 8;
constexpr std::uint8_t kPinChanged = 1;
constexpr int kVerifyRandomSize = 32;
constexpr int kHostRandomSize = 8;
constexpr int kSeKeyInfo = 0;     // MANAGE SECURITY ENVIRONMENT with a host random
constexpr int kSePinProof = 4;    // ... announcing the user-PIN proof
constexpr int kSeRandomLead = 2;  // lead byte of the random data object
// Header of a rewritten PIN object, sent as the token expects it.
constexpr std::uint8_t kPinObjectHeader[] = {0x01, 0x00, 0x10, 0x01, 0x02, 0x02,
                                             0x00, 0x00, 0x00, 0xE5, 0x0A, 0x0A};
// The object travels as one command: its data fills at most one Lc.
constexpr int kPinObjectSize = 0xFF;
constexpr int kPinObjectMaxPin = kPinObjectSize - static_cast<int>(sizeof kPinObjectHeader) - 1;

bool PinGiven(const char* pin, int length) { return pin != nullptr && length >= 0; }

const std::uint8_t* Bytes(const char* text) {
  return reinterpret_cast<const std::uint8_t*>(text);
}

// The token is reset after every security-officer verification, so that the
// verified state does not outlive the call.
void ResetToken(DeviceHandle handle) {
  std::uint8_t answer[kResetAnswerCapacity];
  int answerLength = kResetAnswerCapacity;
  Vel_ResetDev(handle, answer, &answerLength);
}

// The 1-byte read of the PIN check file under a session keyed by the PIN.
int ProveUserPin(DeviceHandle handle, const char* pin, int length) {
  std::uint8_t random[kVerifyRandomSize];
  if (FillRandom(random, kVerifyRandomSize) != 0) return kCardRefused;
  int status = SelectPath(handle, kPathPinCheck, sizeof kPathPinCheck, nullptr);
  if (status != kSwSuccess) return status;
  status = SetSecurityEnvironment(handle, kSePinProof, kKeyRefUserPin, nullptr, 0, 0, nullptr);
  if (status != kSwSuccess) return status;
  status = SetSecurityEnvironment(handle, kSeKeyInfo, kKeyRefUserPin, random, kHostRandomSize,
                                  kSeRandomLead, nullptr);
  if (status != kSwSuccess) return status;
  PinSession session;
  status = session.Open(handle, kKeyRefUserPin, nullptr, pin, length);
  if (status != kSwSuccess) return status;
  std::uint8_t probe = 0;
  return TokenReadFileSm(handle, nullptr, 0, 0, &probe, 1, session.get());
}


int ReadFlagBytes(DeviceHandle handle, std::uint8_t (&flags)[kFlagsReadSize]) {
  return TokenReadFile(handle, kPathFlags, sizeof kPathFlags, 0, flags, kFlagsReadSize);
}

int WriteFlagBytes(DeviceHandle handle, const std::uint8_t (&flags)[kFlagsReadSize]) {
  const int status =
      TokenWriteFile(handle, kPathFlags, sizeof kPathFlags, 0, flags, kFlagsReadSize, nullptr);
  return status == kSwSuccess ? 0 : status;
}

int ChangeUserPin(DeviceHandle handle, const char* oldPin, int oldLength, const char* newPin,
                  int newLength) {
  std::uint8_t before[kFlagsReadSize] = {};
  const bool flagsRead = ReadFlagBytes(handle, before) == kSwSuccess;
  // Marked before the change as well; a failed change puts the byte back, so
  // that the issued PIN is still reported as the default one.
  MarkPinChanged(handle);
  const int status = VelKa_ChangePIN(handle, kKeyRefUserPin, Bytes(oldPin), oldLength,
                                     Bytes(newPin), newLength, nullptr);
  if (status != kSwSuccess) {
    if (flagsRead) WriteFlagBytes(handle, before);
    return status;
  }
  MarkPinChanged(handle);
  return 0;
}
}  // namespace

int TokenConfirmUserPin(DeviceHandle handle) {
  constexpr PinLogLines kConfirmLines{"confirm pin: begin input the PIN!",
                                      "confirm pin: end input the PIN! rv=0x"};
  return RunWithPin(handle, kConfirmLines, nullptr, false, {},
                    [&](const char* pin, int length) { return ProveUserPin(handle, pin, length); });
}

int MarkPinChanged(DeviceHandle handle) {
  std::uint8_t flags[kFlagsReadSize] = {};
  const int status = ReadFlagBytes(handle, flags);
  if (status != kSwSuccess) return status;
  flags[0] = kPinChanged;
  return WriteFlagBytes(handle, flags);
}
}  // namespace vel

VEL_API int VEL_WINAPI Vel_ToKenVerifyUser(DeviceHandle handle, const char* pin, int length) {
  using namespace vel;
  // Longer PINs never fit the cache; refusing them costs the token no try.
  if (pin == nullptr || length <= 0 || length > kPinMaxLength) return -1;
  char serial[kPinSerialSize] = {};
  if (VelXe_GetSn(handle, serial) != kSwSuccess) return -1;
  if (SelectPath(handle, kPathApplication, sizeof kPathApplication, nullptr) != kSwSuccess)
    return -1;
  if (ProveUserPin(handle, pin, length) == kSwSuccess) {
    PinCacheStore(serial, pin, length);
    return 0;
  }
  ClearPinFromMem(serial);
  return -1;
}

VEL_API int VEL_WINAPI Vel_ToKenVerifySo(DeviceHandle handle, const char* pin, int length) {
  using namespace vel;
  if (!PinGiven(pin, length)) return -1;
  const int status = VerifyPin(handle, kKeyRefSoPin, Bytes(pin), length, nullptr);
  ResetToken(handle);
  return status == kSwSuccess ? 0 : -1;
}

VEL_API int VEL_WINAPI Vel_ToKenVerifySoSm(DeviceHandle handle, const char* pin, int length) {
  using namespace vel;
  if (!PinGiven(pin, length)) return -1;
  int status = SelectMasterFile(handle, nullptr);
  if (status == kSwSuccess) {
    PinSession session;
    status = session.Open(handle, kKeyRefSoPin, nullptr, pin, length);
    if (status == kSwSuccess)
      status = VerifyPin(handle, kKeyRefSoPin, Bytes(pin), length, session.get());
  }
  ResetToken(handle);
  return status == kSwSuccess ? 0 : -1;
}

VEL_API int VEL_WINAPI Vel_ToKenChangeUser(DeviceHandle handle, const char* oldPin,
                                           int oldLength, const char* newPin, int newLength) {
  using namespace vel;
  // A new PIN the dialog cannot take would lock the user out of every dialog.
  if (!PinGiven(oldPin, oldLength) || newPin == nullptr || !PinLengthAllowed(newLength))
    return -1;
  return ChangeUserPin(handle, oldPin, oldLength, newPin, newLength);
}

VEL_API int VEL_WINAPI Vel_ToKenChangeSo(DeviceHandle handle, const char* oldPin, int oldLength,
                                         const char* newPin, int newLength) {
  using namespace vel;
  if (!PinGiven(oldPin, oldLength) || !PinGiven(newPin, newLength)) return -1;
  const int status = VelKa_ChangePIN(handle, kKeyRefSoPin, Bytes(oldPin), oldLength,
                                     Bytes(newPin), newLength, nullptr);
  return status == kSwSuccess ? 0 : status;
}

VEL_API int VEL_WINAPI Velxe_ReloadPin(DeviceHandle handle, int keyReference,
                                       const char* sessionPin, int sessionLength, int,
                                       const char* newPin, int newLength) {
  using namespace vel;
  if (!PinGiven(sessionPin, sessionLength) || newPin == nullptr || newLength < 0 ||
      newLength > kPinObjectMaxPin)
    return -1;
  if (keyReference == kKeyRefUserPin && !PinLengthAllowed(newLength)) return -1;
  int status = SelectMasterFile(handle, nullptr);
  if (status != kSwSuccess) return status;
  PinSession session;
  status = session.Open(handle, keyReference, nullptr, sessionPin, sessionLength);
  if (status != kSwSuccess) return status;
  std::uint8_t data[kPinObjectSize];
  std::memcpy(data, kPinObjectHeader, sizeof kPinObjectHeader);
  data[sizeof kPinObjectHeader] = static_cast<std::uint8_t>(newLength);
  std::memcpy(data + sizeof kPinObjectHeader + 1, newPin, static_cast<std::size_t>(newLength));
  const int length = static_cast<int>(sizeof kPinObjectHeader) + 1 + newLength;
  status = WritePinObject(handle, keyReference, data, length, session.get());
  SecureWipe(data, sizeof data);
  return status;
}
