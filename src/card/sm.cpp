// Secure-messaging codec: wraps a plain command into 87/97/8E objects and
// unwraps a protected response after checking its MAC, all inside the
// buffers the caller names.
#include "card/sm.h"

#include <cstddef>
#include <cstring>

#include "card/des.h"
#include "card/status.h"
#include "support/wipe.h"

// Outside callers lay this record out themselves for CAPDUtoSM, as the C
// struct of their header: nine 32-bit words in a 32-bit program; in a 64-bit
// one the three pointers take 8 bytes each, the first after 4 bytes of padding.
static_assert(sizeof(SmSession) == (sizeof(void*) == 4 ? 36 : 56), "SmSession's size");
static_assert(offsetof(SmSession, Iv) == (sizeof(void*) == 4 ? 20 : 24) &&
                  offsetof(SmSession, MacPrefix) == (sizeof(void*) == 4 ? 32 : 48),
              "SmSession fields out of order");

namespace vel {
namespace {

constexpr int kBlock = 8;
constexpr int kMacSize = 8;
constexpr int kHeaderSize = 4;             // CLA INS P1 P2
constexpr int kLengthByte = 4;             // Lc or Le of the plain command
constexpr int kMacObjectSize = 2 + kMacSize;
constexpr int kMaxLcPrime = 0xFF;
constexpr int kMaxLc = 0xFF;
constexpr int kStatusObjectLength = 2;
constexpr int kLongLengthMark = 0x81;      // lengths of 128 and more: 81 and one byte
constexpr std::uint8_t kSmClaBits = 0x0C;

constexpr std::uint8_t kTagPlainData = 0x81;
constexpr std::uint8_t kTagCipherData = 0x87;
constexpr std::uint8_t kTagLe = 0x97;
constexpr std::uint8_t kTagMac = 0x8E;
constexpr std::uint8_t kTagStatus = 0x99;

constexpr int kPaddingPlain = 0;
constexpr int kPaddingOne = 0x01;
constexpr int kPaddingOneSigned = 0x81;

// The largest wrapped command: header, Lc', a full object field, Le'.
static_assert(kHeaderSize + 1 + kMaxLcPrime + 1 <= kApduBufferSize);

// A local buffer that is wiped on every way out of its scope.
template <std::size_t N>
struct WipedBuffer {
  std::uint8_t bytes[N] = {};
  ~WipedBuffer() { SecureWipe(bytes, N); }
};

int MacPrefixSize(const SmSession& session) { return session.MacPrefix == 1 ? kBlock : 0; }

// The value of the object at pos: one length byte, or, when it is above 0x80,
// the length in the byte after it. False when the object runs past length.
bool ObjectValue(const std::uint8_t* bytes, int pos, int length, int* valueStart,
                 int* valueLength) {
  if (pos + 1 >= length) return false;
  int header = 2;
  int size = bytes[pos + 1];
  if (size > 0x80) {
    if (pos + 2 >= length) return false;
    header = 3;
    size = bytes[pos + 2];
  }
  if (pos + header + size > length) return false;
  *valueStart = pos + header;
  *valueLength = size;
  return true;
}

// Appends a tag, its length in the short or the 81 form, and nothing else.
int PutTagLength(std::uint8_t* out, std::uint8_t tag, int length) {
  int n = 0;
  out[n++] = tag;
  if (length >= 0x80) out[n++] = kLongLengthMark;
  out[n++] = static_cast<std::uint8_t>(length);
  return n;
}

// MAC of the prefix block (when the session asks for one) and bytes, padded
// with a 0x80 block unless pad is false.
void ComputeMac(const SmSession& session, const std::uint8_t* bytes, int length, bool pad,
                std::uint8_t* mac) {
  WipedBuffer<kBlock + kApduBufferSize + kBlock> input;
  const int prefix = MacPrefixSize(session);
  std::memcpy(input.bytes + prefix, bytes, static_cast<std::size_t>(length));
  const int padded = pad ? PadToBlock(input.bytes, prefix + length) : prefix + length;
  const std::uint8_t* key = session.SessionKey;
  Cal3DES(input.bytes, mac, kDesMac8, padded, key, key + kBlock, session.Iv);
}

// The data object of a wrapped command (case 3 or 4) into objects; returns
// its size or a negative error. The data is padded in a copy: the caller's
// command ends where its Lc says.
int BuildDataObject(const SmSession& session, const std::uint8_t* command, std::uint8_t* objects) {
  const int lc = command[kLengthByte];
  const std::uint8_t* data = command + kLengthByte + 1;
  if (session.PaddingIndicator == kPaddingPlain) {
    const int n = PutTagLength(objects, kTagPlainData, lc);
    std::memcpy(objects + n, data, static_cast<std::size_t>(lc));
    return n + lc;
  }
  if (session.PaddingIndicator != kPaddingOne && session.PaddingIndicator != kPaddingOneSigned) {
    return kSmBadPadding;
  }
  WipedBuffer<kMaxLc + kBlock> plain;
  std::memcpy(plain.bytes, data, static_cast<std::size_t>(lc));
  const int padded = PadToBlock(plain.bytes, lc);
  int n = PutTagLength(objects, kTagCipherData, padded + 1);
  objects[n++] = static_cast<std::uint8_t>(session.PaddingIndicator);
  // Whole blocks after the padding, so the encryption cannot refuse them.
  const std::uint8_t* key = session.SessionKey;
  Cal3DES(plain.bytes, objects + n, kDesCbcEncrypt, padded, key, key + kBlock, session.Iv);
  return n + padded;
}

// The bytes a command of this case must hold: the header, the Lc or Le byte
// that the case reads, and the data its Lc announces.
int NeededCommandLength(int commandCase, const std::uint8_t* command, int length) {
  if (commandCase == kSmCaseMacOnly) return kHeaderSize;
  if (length <= kLengthByte) return kLengthByte + 1;
  if (commandCase == kSmCaseLe) return kLengthByte + 1;
  return kLengthByte + 1 + command[kLengthByte];
}

// Constant-time comparison of two MACs.
bool SameMac(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint8_t difference = 0;
  for (int i = 0; i < kMacSize; ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

// The data of the response's leading object into plain (room for 255 bytes);
// returns the count or a negative error.
int ExtractData(const SmSession& session, const std::uint8_t* response, int length,
                std::uint8_t* plain) {
  const std::uint8_t tag = response[0];
  if (tag != kTagPlainData && tag != kTagCipherData) return 0;
  int start = 0;
  int size = 0;
  if (!ObjectValue(response, 0, length, &start, &size)) return kSmFailed;
  if (tag == kTagPlainData) {
    std::memcpy(plain, response + start, static_cast<std::size_t>(size));
    return size;
  }
  // Skip the padding-indicator byte; the rest must be whole blocks.
  const int cipherLength = size - 1;
  if (cipherLength < 0 || cipherLength % kBlock != 0) return kSmFailed;
  const std::uint8_t* key = session.SessionKey;
  std::memcpy(plain, response + start + 1, static_cast<std::size_t>(cipherLength));
  Cal3DES(plain, plain, kDesCbcDecrypt, cipherLength, key, key + kBlock, session.Iv);
  int count = cipherLength;
  while (count > 0 && plain[count - 1] == 0) --count;
  return count > 0 ? count - 1 : 0;  // the 0x80 before the zeros
}

}  // namespace

int FindSmObject(const std::uint8_t* response, int start, int tag, int length) {
  if (start < 0) return -1;
  int pos = start;
  while (pos < length) {
    if (response[pos] == tag) return pos;
    int valueStart = 0;
    int valueLength = 0;
    if (!ObjectValue(response, pos, length, &valueStart, &valueLength)) return -1;
    pos = valueStart + valueLength;
  }
  return -1;
}

int UnwrapSmResponse(const SmSession* session, int transportStatus, const std::uint8_t* response,
                     int length, std::uint8_t* output, int outputCapacity, int* dataLength) {
  if (length < 0 || length > kApduBufferSize) return kSmFailed;
  if (session == nullptr) {
    if (length > outputCapacity) return kSmFailed;
    std::memmove(output, response, static_cast<std::size_t>(length));
    *dataLength = length;
    return transportStatus;
  }

  const int macPos = FindSmObject(response, 0, kTagMac, length);
  if (macPos < 0) return kSmZeroLength;
  if (macPos + 1 < length && response[macPos + 1] != kMacSize) return kSmBadMacLength;
  if (macPos + kMacObjectSize > length) return kSmFailed;
  std::uint8_t mac[kMacSize];
  ComputeMac(*session, response, length - kMacObjectSize, true, mac);
  if (!SameMac(mac, response + macPos + 2)) return kSmMacMismatch;

  WipedBuffer<0xFF> plain;
  const int count = ExtractData(*session, response, length, plain.bytes);
  if (count < 0) return count;

  const int statusPos = FindSmObject(response, 0, kTagStatus, length);
  if (statusPos < 0 || statusPos + 2 + kStatusObjectLength > length ||
      response[statusPos + 1] != kStatusObjectLength) {
    return kSmNoStatus;
  }
  if (count + kStatusObjectLength > outputCapacity) return kSmFailed;
  // Read the status before writing: output may be the response buffer.
  const std::uint8_t sw1 = response[statusPos + 2];
  const std::uint8_t sw2 = response[statusPos + 3];
  std::memcpy(output, plain.bytes, static_cast<std::size_t>(count));
  output[count] = sw1;
  output[count + 1] = sw2;
  *dataLength = count;
  return sw1 * 256 + sw2;
}

}  // namespace vel

int VEL_WINAPI CAPDUtoSM(SmSession* session, std::uint8_t* command, int length,
                         std::uint8_t* output) {
  using namespace vel;
  if (session == nullptr) {
    if (length < 0 || length > kApduBufferSize) return kSmFailed;
    std::memmove(output, command, static_cast<std::size_t>(length));
    return length;
  }

  if (length < 0 || length > kApduBufferSize ||
      length < NeededCommandLength(session->CommandCase, command, length))
    return kSmFailed;

  // The objects between Lc' and the MAC object, at most a full Lc' field.
  WipedBuffer<kMaxLcPrime + kBlock> objectBuffer;
  std::uint8_t* objects = objectBuffer.bytes;
  int objectsLength = 0;
  switch (session->CommandCase) {
    case kSmCaseMacOnly:
      break;
    case kSmCaseLe:
      if (command[kLengthByte] == 0) return kSmZeroLength;
      objects[objectsLength++] = kTagLe;
      objects[objectsLength++] = 1;
      objects[objectsLength++] = command[kLengthByte];
      break;
    case kSmCaseData:
    case kSmCaseDataLe: {
      if (command[kLengthByte] == 0) return kSmZeroLength;
      objectsLength = BuildDataObject(*session, command, objects);
      if (objectsLength < 0) return objectsLength;
      if (session->CommandCase == kSmCaseDataLe) {
        objects[objectsLength++] = kTagLe;
        objects[objectsLength++] = 1;
        objects[objectsLength++] = command[kLengthByte];
      }
      break;
    }
    default:
      return kSmFailed;
  }
  if (objectsLength + kMacObjectSize > kMaxLcPrime) return kSmFailed;

  // MAC input: the header padded to a block, then the objects.
  WipedBuffer<kBlock + kMaxLcPrime> macBuffer;
  std::uint8_t* macInput = macBuffer.bytes;
  std::memcpy(macInput, command, kHeaderSize);
  macInput[0] |= kSmClaBits;
  PadToBlock(macInput, kHeaderSize);
  std::memcpy(macInput + kBlock, objects, static_cast<std::size_t>(objectsLength));
  std::uint8_t mac[kMacSize];
  // A command without objects is MACed over its padded header alone.
  ComputeMac(*session, macInput, kBlock + objectsLength, objectsLength > 0, mac);

  // Everything is read; now the output, which may be the command buffer.
  WipedBuffer<kApduBufferSize> wrappedBuffer;
  std::uint8_t* wrapped = wrappedBuffer.bytes;
  int n = 0;
  std::memcpy(wrapped, macInput, kHeaderSize);
  n += kHeaderSize;
  wrapped[n++] = static_cast<std::uint8_t>(objectsLength + kMacObjectSize);
  std::memcpy(wrapped + n, objects, static_cast<std::size_t>(objectsLength));
  n += objectsLength;
  wrapped[n++] = kTagMac;
  wrapped[n++] = kMacSize;
  std::memcpy(wrapped + n, mac, kMacSize);
  n += kMacSize;
  if (session->CommandCase != kSmCaseData) wrapped[n++] = 0x00;
  std::memcpy(output, wrapped, static_cast<std::size_t>(n));
  return n;
}
