// The card commands: each builds its plain APDU, wraps it under the optional
// session, sends it through the device channel and reads the status word.
#include "card/apdu.h"

#include <array>
#include <cstring>
#include <new>

#include "card/status.h"
#include "device/device.h"
#include "support/errors.h"
#include "support/wipe.h"

namespace vel {
namespace {
// Responses are received in an ApduBuffer and the device call takes no capacity argument, so this
// equality is what ties the buffer to the largest answer the device layer accepts.
static_assert(kApduResponseCapacity == kApduBufferSize,
              "the device layer must accept every card response");

enum Instruction : std::uint8_t {
  kInsSelect = 0xA4,
  kInsCreateFile = 0xE0,
  kInsReadBinary = 0xB0,
  kInsUpdateBinary = 0xD6,
  kInsDeleteFile = 0xE4,
  kInsGenerate = 0x46,
  kInsGetChallenge = 0x84,
  kInsManageSecurityEnvironment = 0x22,
  kInsVerify = 0x20,
  kInsPerformSecurityOperation = 0x2A,
  kInsChangeReferenceData = 0x24,
  kInsSerialNumber = 0x30,
};

constexpr std::uint8_t kClaPlain = 0x00;
constexpr std::uint8_t kClaSecureMessaging = 0x0C;
constexpr std::uint8_t kClaProprietary = 0x80;

constexpr int kMaxLc = 255;
constexpr int kMaxUpdateChunk = 128;
constexpr int kRsaBlockSize = 128;
constexpr int kSupportedModulusBits = 1024;
constexpr int kFileIdSize = 2;
constexpr int kMaxFileSize = 0xFFFF;
constexpr int kChallengeBlockSize = 16;
constexpr int kPresenceChallengeSize = 8;
// 17 bytes: 9 that VelKa_GetSn skips and the 8 serial bytes after them.
constexpr int kSerialRequestLength = 0x11;
constexpr int kSerialOffset = 9;
constexpr int kSerialSize = 8;
constexpr std::uint8_t kPinSeparator = 0xFF;

// File sizes of the two key files, fixed by the kind of file.
constexpr int kPrivateKeyFileSize = 0x0140;
constexpr int kPublicKeyFileSize = 0x00C2;

using ApduBuffer = std::array<std::uint8_t, kApduBufferSize>;

// Exchanges of this thread that brought no status word.
thread_local unsigned unansweredExchanges = 0;

// A plain command assembled in a zero-filled 288-byte buffer.
struct Command {
  ApduBuffer bytes{};
  int length = 0;

  // Writes the four header bytes. The length byte, Lc or Le, is left to the caller and must be the
  // next thing added.
  Command(std::uint8_t cla, std::uint8_t ins, int p1, int p2) {
    Add(cla);
    Add(ins);
    Add(p1);
    Add(p2);
  }
  // Keeps only the low byte, which lets callers pass a whole offset as P2: offset 0x0123 is given
  // as 0x01 and 0x0123 and goes out as 01 23.
  void Add(int byte) { bytes[length++] = static_cast<std::uint8_t>(byte); }
  // There is no capacity check here, so callers must bound the count first. With Lc at most 255 a
  // plain command reaches 4 + 1 + 255 = 260 bytes, which fits the buffer. Null data is fine when
  // the count is 0.
  void Add(const std::uint8_t* data, int count) {
    if (count > 0) std::memcpy(bytes.data() + length, data, count);
    length += count;
  }
};

// Lc is a single byte. Negative lengths are refused as well, since they would otherwise move the
// write position backwards.
bool FitsLc(int length) { return length >= 0 && length <= kMaxLc; }

// Wraps the command in place (a null session copies it unchanged) and sends it.
int Send(DeviceHandle handle, Command& command, SmSession* session, ApduBuffer& response,
         int* dataLength) {
  // The wrapped form overwrites the plain one, so a Command can be sent only once; a second Send
  // would wrap it again.
  const int wrapped =
      CAPDUtoSM(session, command.bytes.data(), command.length, command.bytes.data());
  // A negative result is the wrapper's error code, and in that case nothing reaches the card.
  if (wrapped < 0) return wrapped;
  return TransmitApdu(handle, command.bytes.data(), wrapped, response.data(), dataLength);
}

// Commands whose only result is the status word.
int SendForStatus(DeviceHandle handle, Command& command, SmSession* session) {
  ApduBuffer response{};
  int dataLength = 0;
  return Send(handle, command, session, response, &dataLength);
}

// Unwraps in place; count gets what the unwrapping reported, or the received
// count when it reported none.
int UnwrapInPlace(const SmSession* session, int status, ApduBuffer& response, int received,
                  int* count) {
  // -1 marks that no count was reported. Starting from 0 would not do, because an answer without
  // data properly reports 0.
  int unwrapped = -1;
  const int result = UnwrapSmResponse(session, status, response.data(), received, response.data(),
                                      kApduBufferSize, &unwrapped);
  *count = unwrapped >= 0 ? unwrapped : received;
  return result;
}

// Sends the command and, on 0x9000, unwraps its response in place. Under a
// session the unwrapping decides: an answer whose MAC or protected status
// does not check out is its error, never the token's 0x9000.
int SendUnwrappingOnSuccess(DeviceHandle handle, Command& command, SmSession* session,
                            ApduBuffer& response, int* count) {
  int received = 0;
  const int status = Send(handle, command, session, response, &received);
  // On any other status the count is left as it was, so callers set it to 0 beforehand.
  if (status != kSwSuccess) return status;
  return UnwrapInPlace(session, status, response, received, count);
}

// A data-case session wraps the Le byte of a read as an Lc: the zero bytes
// that follow it are then the command's data, so they belong to the command.
void AddLeAsData(Command& command, int le, const SmSession* session) {
  if (session == nullptr) return;
  if (session->CommandCase != kSmCaseData && session->CommandCase != kSmCaseDataLe) return;
  // The mask makes the number of zeros agree with the length byte already written. A 16-byte
  // challenge becomes 00 84 00 00 10 and 16 zeros, 21 bytes; a length of 256 is written as 00 and
  // gets none.
  for (int i = 0; i < (le & 0xFF); ++i) command.Add(0x00);
}

// The 24-byte file control parameters of the three create operations.
int CreateWithFcp(DeviceHandle handle, const std::uint8_t* fileId, int size,
                  const std::array<std::uint8_t, 6>& access, SmSession* session) {
  // The size goes in high byte first: 0x0140 becomes 01 40. The inner length 0x16 is 22 bytes,
  // made of objects of 4, 3, 4, 8 and 3, so adding or resizing one means changing it too.
  const auto sizeHigh = static_cast<std::uint8_t>(size >> 8);
  const auto sizeLow = static_cast<std::uint8_t>(size);
  // clang-format off
  const std::uint8_t fcp[] = {
      0x62, 0x16,
      0x81, 0x02, sizeHigh, sizeLow,
      0x82, 0x01, 0x01,
      0x83, 0x02, fileId[0], fileId[1],
      0x86, 0x06, access[0], access[1], access[2], access[3], access[4], access[5],
      0x88, 0x01, 0xFF};
  // clang-format on
  return CreateFile(handle, fcp, sizeof fcp, session);
}

// The checks shared by both key files: -1 refused, kSwWrongData unsupported, 0 fine.
int CheckKeyFile(DeviceHandle handle, const std::uint8_t* fileId, int modulusBits) {
  // Missing arguments are reported before an unsupported modulus, so 2048 bits with a null file
  // identifier gives kCardRefused and not kSwWrongData.
  if (handle == 0 || fileId == nullptr || modulusBits == 0) return kCardRefused;
  return modulusBits == kSupportedModulusBits ? 0 : kSwWrongData;
}
}  // namespace

int TransmitApdu(DeviceHandle handle, const std::uint8_t* command, int length,
                 std::uint8_t* response, int* dataLength) {
  int responseLength = 0;
  Vel_APDUDev(handle, command, length, response, &responseLength);
  if (responseLength < 2) {
    ++unansweredExchanges;
    return kCardRefused;
  }
  *dataLength = responseLength - 2;
  return response[responseLength - 2] << 8 | response[responseLength - 1];
}

unsigned UnansweredExchanges() { return unansweredExchanges; }

int SelectFile(DeviceHandle handle, int p1, const std::uint8_t* data, int length, int p2,
               SmSession* session) {
  if (handle == 0 || !FitsLc(length) || (length > 0 && data == nullptr)) return kCardRefused;
  Command command(kClaPlain, kInsSelect, p1, p2);
  // The length byte is sent even when it is 0, so a selection without data still has five bytes.
  command.Add(length);
  command.Add(data, length);
  return SendForStatus(handle, command, session);
}

int SelectMasterFile(DeviceHandle handle, SmSession* session) {
  return SelectFile(handle, 0x00, nullptr, 0, 0x0C, session);
}

int SelectFileId(DeviceHandle handle, const std::uint8_t* fileId, SmSession* session) {
  if (fileId == nullptr) return kCardRefused;
  // Exactly two bytes are read from fileId, whatever the caller's buffer holds.
  return SelectFile(handle, 0x02, fileId, kFileIdSize, 0x0C, session);
}

int SelectPath(DeviceHandle handle, const std::uint8_t* path, int length, SmSession* session) {
  if (handle == 0 || path == nullptr || length <= 0 || !FitsLc(length)) return kCardRefused;
  // Goes to the master file first, then follows the path from there with P1 08. If the second
  // command fails, the first has already been carried out, so the earlier selection should not be
  // counted on.
  const int status = SelectFile(handle, 0x00, nullptr, 0, 0x00, session);
  if (status != kSwSuccess) return status;
  return SelectFile(handle, 0x08, path, length, 0x00, session);
}

int CreateFile(DeviceHandle handle, const std::uint8_t* fcp, int length, SmSession* session) {
  if (handle == 0 || fcp == nullptr || !FitsLc(length)) return kCardRefused;
  Command command(kClaPlain, kInsCreateFile, 0x00, 0x00);
  command.Add(length);
  command.Add(fcp, length);
  return SendForStatus(handle, command, session);
}

int CreateBinaryFile(DeviceHandle handle, const std::uint8_t* fileId, int size,
                     SmSession* session) {
  // An empty file is refused, and the upper limit is what the two size bytes of the control
  // parameters can hold.
  if (handle == 0 || fileId == nullptr || size <= 0 || size > kMaxFileSize) return kCardRefused;
  return CreateWithFcp(handle, fileId, size, {0, 0, 0, 0, 0, 0}, session);
}

int CreatePrivateKeyFile(DeviceHandle handle, const std::uint8_t* fileId, int modulusBits,
                         int accessA, int accessB, SmSession* session) {
  // Any nonzero result ends the call, whether it is the refusal or the unsupported modulus; only 0
  // falls through to the creation.
  if (const int refused = CheckKeyFile(handle, fileId, modulusBits)) return refused;
  // The two access arguments land in the second and fourth byte, and only their low eight bits are
  // used.
  const std::array<std::uint8_t, 6> access = {0xFF, static_cast<std::uint8_t>(accessA),
                                              0x00, static_cast<std::uint8_t>(accessB),
                                              0x00, 0x00};
  return CreateWithFcp(handle, fileId, kPrivateKeyFileSize, access, session);
}

int CreatePublicKeyFile(DeviceHandle handle, const std::uint8_t* fileId, int modulusBits,
                        SmSession* session) {
  if (const int refused = CheckKeyFile(handle, fileId, modulusBits)) return refused;
  // The size is the same for every accepted call because CheckKeyFile lets only 1024 bits through.
  // Supporting another modulus means changing the file sizes as well as that check.
  return CreateWithFcp(handle, fileId, kPublicKeyFileSize, {0, 0, 0, 0, 0, 0}, session);
}

int ReadBinary(DeviceHandle handle, int offset, std::uint8_t* destination, int length,
               SmSession* session) {
  if (handle == 0 || destination == nullptr || length < 0) return kCardRefused;
  Command command(kClaPlain, kInsReadBinary, offset >> 8, offset);
  command.Add(length);
  AddLeAsData(command, length, session);
  ApduBuffer response{};
  int count = 0;
  // The destination is written only after the status, the unwrapping and the count have all been
  // checked, so a failed read leaves the caller's buffer as it was.
  const int status = SendUnwrappingOnSuccess(handle, command, session, response, &count);
  if (status != kSwSuccess) return status;
  // Fewer bytes than asked would leave the rest of the destination unread,
  // more would overrun it.
  if (count < length) return kCardShortAnswer;
  if (count > length) return kCardRefused;
  std::memcpy(destination, response.data(), count);
  return kSwSuccess;
}

int UpdateBinary(DeviceHandle handle, int offset, const std::uint8_t* data, int length,
                 SmSession* session) {
  // The bound keeps one command within 128 data bytes. A length of 0 passes, even with null data,
  // and sends an update without content.
  if (handle == 0 || length < 0 || length > kMaxUpdateChunk || (length > 0 && data == nullptr))
    return kCardRefused;
  Command command(kClaPlain, kInsUpdateBinary, offset >> 8, offset);
  command.Add(length);
  command.Add(data, length);
  return SendForStatus(handle, command, session);
}

int DeleteFile(DeviceHandle handle, int p1, const std::uint8_t* fileId, SmSession* session) {
  if (handle == 0 || fileId == nullptr) return kCardRefused;
  Command command(kClaPlain, kInsDeleteFile, p1, 0x0C);
  command.Add(kFileIdSize);
  command.Add(fileId, kFileIdSize);
  return SendForStatus(handle, command, session);
}

int GenerateKeyPair(DeviceHandle handle, const std::uint8_t* publicFileId,
                    const std::uint8_t* privateFileId, int keyByte, SmSession* session) {
  if (handle == 0 || publicFileId == nullptr || privateFileId == nullptr) return kCardRefused;
  Command command(kClaPlain, kInsGenerate, 0x00, 0x00);
  // 04 00, the private key file, the public key file, the key byte.
  constexpr int kGenerateDataSize = 7;
  command.Add(kGenerateDataSize);
  command.Add(0x04);
  command.Add(0x00);
  // The private file goes first in the command although it is the second file argument of this
  // function. Swapping these two lines would hand the token each identifier in the other's role.
  command.Add(privateFileId, kFileIdSize);
  command.Add(publicFileId, kFileIdSize);
  command.Add(keyByte);
  ApduBuffer response{};
  int received = 0;
  // Uses Send and not SendUnwrappingOnSuccess because a status other than 0x9000 can also come
  // with protected data, which then has to be unwrapped below.
  const int status = Send(handle, command, session, response, &received);
  // No status word: nothing came back to unwrap.
  if (status < 0) return status;
  // A refusal without protected objects (a wrong PIN's 0x6988) is the
  // token's answer: passed on as it is, so that the PIN judgement sees it
  // instead of a missing MAC object.
  if (session != nullptr && status != kSwSuccess && received == 0) return status;
  int count = 0;
  return UnwrapInPlace(session, status, response, received, &count);
}

int GetChallenge(DeviceHandle handle, std::uint8_t* destination, int length, SmSession* session) {
  if (handle == 0 || destination == nullptr || length < 0) return kCardRefused;
  Command command(kClaPlain, kInsGetChallenge, 0x00, 0x00);
  command.Add(length);
  AddLeAsData(command, length, session);
  ApduBuffer response{};
  int received = 0;
  const int status = Send(handle, command, session, response, &received);
  if (status != kSwSuccess) return status;
  // A short challenge would leave IV or random bytes that no one drew.
  if (received < length) return kCardShortAnswer;
  // Together with the check above this makes received equal to length, so the copy fills the
  // destination exactly.
  if (received > length) return kCardRefused;
  std::memcpy(destination, response.data(), received);
  return kSwSuccess;
}

int SetSecurityEnvironment(DeviceHandle handle, int p2, int keyReference, const std::uint8_t* data,
                           int length, int leadByte, SmSession* session) {
  constexpr int kReferenceObjectSize = 3;  // 95 01 kr
  constexpr int kDataObjectHead = 3;       // 94 (n+1) lead
  // The first check catches negative lengths: -1 would pass the second one as 5. The second leaves
  // room for the 6 bytes of object heads, so at most 249 data bytes fit.
  if (handle == 0 || !FitsLc(length) || !FitsLc(length + kReferenceObjectSize + kDataObjectHead))
    return kCardRefused;
  // Without data only the key reference object is sent, which is the form the simulated token
  // expects for P2 04 and 05. With 8 random bytes Lc is 14 and the inner length 9, the form it
  // requires for P2 00.
  const bool withData = data != nullptr && length > 0;
  Command command(kClaPlain, kInsManageSecurityEnvironment, 0xF1, p2);
  command.Add(withData ? length + kReferenceObjectSize + kDataObjectHead : kReferenceObjectSize);
  command.Add(0x95);
  command.Add(0x01);
  command.Add(keyReference);
  if (withData) {
    command.Add(0x94);
    command.Add(length + 1);
    command.Add(leadByte);
    command.Add(data, length);
  }
  return SendForStatus(handle, command, session);
}

int VerifyPin(DeviceHandle handle, int keyReference, const std::uint8_t* pin, int length,
              SmSession* session) {
  if (handle == 0 || !FitsLc(length)) return kCardRefused;
  // A null PIN becomes an empty VERIFY whatever length says. The simulated token answers that with
  // the tries left and does not count an attempt.
  const int pinLength = pin != nullptr ? length : 0;
  Command command(kClaPlain, kInsVerify, 0x00, keyReference);
  command.Add(pinLength);
  command.Add(pin, pinLength);
  const int status = SendForStatus(handle, command, session);
  // The buffer holds the PIN or its wrapped form, so it is cleared whatever the status was.
  SecureWipe(command.bytes.data(), command.bytes.size());
  return status;
}

int PerformSecurityOperation(DeviceHandle handle, int keyReference, const std::uint8_t* input,
                             int length, std::uint8_t* output, int* outputLength,
                             SmSession* session) {
  if (handle == 0 || input == nullptr || length != kRsaBlockSize || output == nullptr ||
      outputLength == nullptr)
    return kCardRefused;
  Command command(kClaPlain, kInsPerformSecurityOperation, 0x9E, 0x9A);
  // 0x86 is 134: the three bytes of the key reference object, the three bytes 9A 81 80 and the 128
  // input bytes. With the three leading bytes AC 81 86 the command data comes to 137.
  const std::uint8_t head[] = {
      0xAC, 0x81, 0x86, 0x95, 0x01, static_cast<std::uint8_t>(keyReference), 0x9A, 0x81, 0x80};
  command.Add(static_cast<int>(sizeof head) + kRsaBlockSize);
  command.Add(head, sizeof head);
  command.Add(input, kRsaBlockSize);
  ApduBuffer response{};
  int received = 0;
  const int status = Send(handle, command, session, response, &received);
  if (status != kSwSuccess) return status;
  int count = 0;
  int result = UnwrapInPlace(session, status, response, received, &count);
  // The output holds one RSA block.
  if (count <= kRsaBlockSize) {
    std::memcpy(output, response.data(), count);
    *outputLength = count;
  } else {
    result = kCardRefused;
  }
  // The buffer holds the result of a private-key operation. It is cleared after the copy, and both
  // the copied and the refused case pass through here.
  SecureWipe(response.data(), response.size());
  return result;
}

int WritePinObject(DeviceHandle handle, int keyReference, const std::uint8_t* data, int length,
                   SmSession* session) {
  if (!FitsLc(length) || (length > 0 && data == nullptr)) return kCardRefused;
  // The class byte already has the secure-messaging bits set, unlike in the other PIN commands. On
  // the simulated token this rewrite works only under a session keyed by the same PIN, and the
  // data is 12 header bytes, the PIN's length and the PIN.
  Command command(kClaSecureMessaging, kInsChangeReferenceData, 0x01, keyReference);
  command.Add(length);
  command.Add(data, length);
  const int status = SendForStatus(handle, command, session);
  SecureWipe(command.bytes.data(), command.bytes.size());
  return status;
}

int BytesToHex(const std::uint8_t* source, char* destination, int count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  int written = 0;
  // The destination needs 2 * count + 1 characters. The byte 0xA5 becomes "A5", and the returned
  // length leaves out the terminating zero.
  for (int i = 0; i < count; ++i) {
    destination[written++] = kDigits[source[i] >> 4];
    destination[written++] = kDigits[source[i] & 0x0F];
  }
  destination[written] = '\0';
  return written;
}

bool ProveTokenPresent(DeviceHandle handle) {
  std::uint8_t challenge[kPresenceChallengeSize] = {};
  return GetChallenge(handle, challenge, kPresenceChallengeSize, nullptr) == kSwSuccess;
}

int GetTokenRandom(DeviceHandle handle, std::uint8_t* destination, int length) {
  if (length < 0 || length > kMaxTokenRandom || (length > 0 && destination == nullptr))
    return kNteFail;
  // One block more than needed when the length is a multiple of 16.
  const int blocks = length / kChallengeBlockSize + 1;
  // The nothrow form turns a failed allocation into kNteNoMemory, so no exception crosses to the
  // caller.
  std::uint8_t* buffer = new (std::nothrow) std::uint8_t[blocks * kChallengeBlockSize]();
  if (buffer == nullptr) return kNteNoMemory;
  int result = 0;
  // Stops at the first failed block. Even a length of 0 draws one block, so a device that does not
  // answer is still reported.
  for (int block = 0; block < blocks && result == 0; ++block) {
    // Sent without a session, so no zero bytes are appended. On the simulated token each of these
    // challenges replaces the stored challenge IV, so this call must not come between fetching a
    // challenge for secure messaging and using it.
    if (GetChallenge(handle, buffer + block * kChallengeBlockSize, kChallengeBlockSize, nullptr) !=
        kSwSuccess)
      result = kNteFail;
  }
  // All blocks must have arrived before anything is copied, so the destination never holds a
  // partly random result.
  if (result == 0 && length > 0) std::memcpy(destination, buffer, length);
  SecureWipe(buffer, blocks * kChallengeBlockSize);
  delete[] buffer;
  return result;
}
}  // namespace vel

using namespace vel;

VEL_API int VEL_WINAPI VelKa_ChangePIN(DeviceHandle handle, int keyReference,
                                       const std::uint8_t* oldPin, int oldLength,
                                       const std::uint8_t* newPin, int newLength,
                                       SmSession* session) {
  // Both lengths are checked singly because the sum alone could hide a negative one: -1 and 10 add
  // up to an acceptable value. The extra byte is the separator.
  if (handle == 0 || oldPin == nullptr || newPin == nullptr || !FitsLc(oldLength) ||
      !FitsLc(newLength) || !FitsLc(oldLength + newLength + 1))
    return kCardRefused;
  Command command(kClaPlain, kInsChangeReferenceData, 0x00, keyReference);
  command.Add(oldLength + newLength + 1);
  command.Add(oldPin, oldLength);
  // The token splits at the first FF, so an old PIN containing that byte would be cut short. For
  // "1234" and "5678" Lc is 9 and the separator is the fifth data byte.
  command.Add(kPinSeparator);
  command.Add(newPin, newLength);
  const int status = SendForStatus(handle, command, session);
  SecureWipe(command.bytes.data(), command.bytes.size());
  return status;
}

VEL_API int VEL_WINAPI VelKa_GetSn(DeviceHandle handle, int p2, char* text, SmSession* session) {
  if (text == nullptr) return kCardRefused;
  const std::uint8_t cla =
      session != nullptr ? kClaProprietary | kClaSecureMessaging : kClaProprietary;
  // Under a session the class is 0x8C, otherwise 0x80. The simulated token refuses other
  // proprietary classes and tells this command from the ordinary ones by that class.
  Command command(cla, kInsSerialNumber, 0x00, p2);
  command.Add(kSerialRequestLength);
  AddLeAsData(command, kSerialRequestLength, session);
  ApduBuffer response{};
  int count = 0;
  const int status = SendUnwrappingOnSuccess(handle, command, session, response, &count);
  if (status != kSwSuccess) return status;
  // The serial is bytes 9 to 16: a shorter answer holds no serial.
  if (count < kSerialOffset + kSerialSize) return kCardShortAnswer;
  // Writes 16 digits and a zero, so text needs room for 17 characters. It is not touched when an
  // earlier step fails.
  BytesToHex(response.data() + kSerialOffset, text, kSerialSize);
  return kSwSuccess;
}
