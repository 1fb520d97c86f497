// The device requests: request layout on the pipe, reply checks and the device exports.
#include "device/device.h"

#include <array>
#include <cstring>
#include <utility>

#include "platform/transport.h"
#include "support/wipe.h"

namespace vel {
namespace {
enum RequestCode : std::uint16_t {
  kCodeInitialize = 1,
  kCodeFinalize = 2,
  kCodeListAllDev = 3,
  kCodeOpenDev = 4,
  kCodeApduDev = 5,
  kCodeCloseDev = 6,
  kCodeResetDev = 7,
  kCodeGetDevInfo = 8,
};

// Request heads: code (2), then a handle or a length (4), then a length (4).
constexpr int kCodeSize = 2;
constexpr int kHandleRequestSize = 6;
constexpr int kOpenHeadSize = 6;
constexpr int kApduHeadSize = 10;

// Reply layouts: result at 0; a list length at 2 and the list at 6; a data
// length at 6 and the data at 10.
constexpr int kListLengthOffset = 2;
constexpr int kListOffset = 6;
constexpr int kHandleOffset = 2;
constexpr int kDataLengthOffset = 6;
constexpr int kDataOffset = 10;
// The most a list may hold: the reply less result, length and count.
constexpr int kListLengthLimit = kPipeBufferSize - 10;
// Every caller's buffer lies inside what a reply to codes 5, 7 and 8 can carry.
static_assert(kApduResponseCapacity <= kPipeBufferSize - kDataOffset &&
              kResetAnswerCapacity <= kPipeBufferSize - kDataOffset &&
              kDevInfoCapacity <= kPipeBufferSize - kDataOffset);

// Smallest replies accepted, by command.
constexpr unsigned kMinimumListReply = 3;
constexpr unsigned kMinimumOpenReply = 3;
constexpr unsigned kMinimumCloseReply = 6;
constexpr unsigned kMinimumDataReply = 7;

// An exchange whose reply may be read.
constexpr int kReplyAccepted = -1;

// A request or reply buffer: a PIN or key material it carried is wiped when
// the export returns.
struct PipeBuffer {
  std::array<std::uint8_t, kPipeBufferSize> bytes{};

  PipeBuffer() = default;
  PipeBuffer(const PipeBuffer&) = delete;
  PipeBuffer& operator=(const PipeBuffer&) = delete;
  ~PipeBuffer() { SecureWipe(bytes.data(), bytes.size()); }
  std::uint8_t* data() { return bytes.data(); }
  const std::uint8_t* data() const { return bytes.data(); }
};

// The list length that this thread's last size query announced, until the
// fetch that follows it: the caller sized its buffer from that answer, so a
// list that has grown since is refused rather than copied past the buffer.
// Per thread, since callers on other threads query for buffers of their own.
constexpr int kNoListBound = -1;
thread_local int announcedListLength = kNoListBound;

void PutU16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void PutU32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetU32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

int GetI32(const std::uint8_t* at) { return static_cast<std::int32_t>(GetU32(at)); }

int ResultOf(const PipeBuffer& reply) { return reply.bytes[0] | reply.bytes[1] << 8; }

// The most a fetch may copy into the caller's list buffer: what this thread's
// size query announced, else the buffer's size that the caller passes in;
// kNoListBound when neither is known. The announcement serves one fetch.
int FetchBound(const int* listLength) {
  const int announced = std::exchange(announcedListLength, kNoListBound);
  if (announced != kNoListBound) return announced;
  return listLength != nullptr && *listLength >= 0 ? *listLength : kNoListBound;
}

// Sends the request and reads the reply into a zero-filled buffer, so fields
// beyond the received bytes read as zero. kReplyAccepted, 5 or 6.
int Exchange(const PipeBuffer& request, int length, PipeBuffer& reply, unsigned minimumReply) {
  reply.bytes.fill(0);
  unsigned received = 0;
  if (!TransactDevicePipe(request.data(), length, reply.data(), &received))
    return kDeviceExchangeFailed;
  return received < minimumReply ? kDeviceShortReply : kReplyAccepted;
}

// Runs a request; any exception of the transport gives the failure result.
template <typename Request>
int Guarded(int failure, Request request) noexcept {
  try {
    return request();
  } catch (...) {
    return failure;
  }
}

void PutHandleRequest(PipeBuffer& request, RequestCode code, DeviceHandle handle) {
  PutU16(request.data(), code);
  PutU32(request.data() + kCodeSize, handle);
}

// Codes 6 to 8 carry the code and the handle alone.
int SendHandleRequest(RequestCode code, DeviceHandle handle, PipeBuffer& reply,
                      unsigned minimumReply) {
  PipeBuffer request;
  PutHandleRequest(request, code, handle);
  return Exchange(request, kHandleRequestSize, reply, minimumReply);
}

int SendCodeOnly(RequestCode code) {
  PipeBuffer request;
  PipeBuffer reply;
  PutU16(request.data(), code);
  return Exchange(request, kCodeSize, reply, 0) == kReplyAccepted ? 1 : 0;
}

// Codes 5, 7 and 8: the data length R at 6 and R bytes at 10. An R beyond the
// caller's capacity (and so beyond the reply) is never copied: the request fails.
int CopyDataReply(const PipeBuffer& reply, int status, std::uint8_t* data, int capacity,
                  int* dataLength) {
  if (status != kReplyAccepted) return status;
  const int received = GetI32(reply.data() + kDataLengthOffset);
  if (received < 0 || received > capacity || (received > 0 && data == nullptr))
    return kDeviceExchangeFailed;
  if (dataLength != nullptr) *dataLength = received;
  if (received > 0) std::memcpy(data, reply.data() + kDataOffset, received);
  return ResultOf(reply);
}
}  // namespace
}  // namespace vel

using namespace vel;

VEL_API int VEL_WINAPI Vel_Initialize() {
  return Guarded(0, [] { return SendCodeOnly(kCodeInitialize); });
}

VEL_API int VEL_WINAPI Vel_Finalize() {
  return Guarded(0, [] { return SendCodeOnly(kCodeFinalize); });
}

VEL_API int VEL_WINAPI Vel_ListAllDev(char* list, int* listLength, int* count) {
  return Guarded(kDeviceExchangeFailed, [&] {
    const int bound = list != nullptr ? FetchBound(listLength) : kNoListBound;
    if (list == nullptr) announcedListLength = kNoListBound;
    PipeBuffer request;
    PipeBuffer reply;
    PutU16(request.data(), kCodeListAllDev);
    const int status = Exchange(request, kCodeSize, reply, kMinimumListReply);
    if (status != kReplyAccepted) return status;
    const int length = GetI32(reply.data() + kListLengthOffset);
    if (length < 0 || length >= kListLengthLimit) return kDeviceExchangeFailed;
    if (list != nullptr && length > bound) return kDeviceExchangeFailed;
    if (list == nullptr) announcedListLength = length;
    if (listLength != nullptr) *listLength = length;
    if (list != nullptr) std::memcpy(list, reply.data() + kListOffset, length);
    if (count != nullptr) *count = GetI32(reply.data() + kListOffset + length);
    return ResultOf(reply);
  });
}

VEL_API int VEL_WINAPI Vel_OpenDev(const char* name, int nameLength, DeviceHandle* handle) {
  return Guarded(kDeviceExchangeFailed, [&] {
    if (nameLength < 0 || nameLength > kPipeBufferSize - kOpenHeadSize ||
        (nameLength > 0 && name == nullptr))
      return kDeviceExchangeFailed;
    PipeBuffer request;
    PipeBuffer reply;
    PutU16(request.data(), kCodeOpenDev);
    PutU32(request.data() + kCodeSize, static_cast<std::uint32_t>(nameLength));
    if (nameLength > 0) std::memcpy(request.data() + kOpenHeadSize, name, nameLength);
    const int status = Exchange(request, kOpenHeadSize + nameLength, reply, kMinimumOpenReply);
    if (status != kReplyAccepted) return status;
    if (handle != nullptr) *handle = GetU32(reply.data() + kHandleOffset);
    return ResultOf(reply);
  });
}

VEL_API int VEL_WINAPI Vel_APDUDev(DeviceHandle handle, const std::uint8_t* command, int length,
                                   std::uint8_t* response, int* responseLength) {
  return Guarded(kDeviceExchangeFailed, [&] {
    if (length < 0 || length > kPipeBufferSize - kApduHeadSize ||
        (length > 0 && command == nullptr))
      return kDeviceExchangeFailed;
    PipeBuffer request;
    PipeBuffer reply;
    PutHandleRequest(request, kCodeApduDev, handle);
    PutU32(request.data() + kHandleRequestSize, static_cast<std::uint32_t>(length));
    if (length > 0) std::memcpy(request.data() + kApduHeadSize, command, length);
    const int status = Exchange(request, kApduHeadSize + length, reply, kMinimumDataReply);
    return CopyDataReply(reply, status, response, kApduResponseCapacity, responseLength);
  });
}

VEL_API int VEL_WINAPI Vel_CloseDev(DeviceHandle handle) {
  return Guarded(kDeviceExchangeFailed, [&] {
    PipeBuffer reply;
    const int status = SendHandleRequest(kCodeCloseDev, handle, reply, kMinimumCloseReply);
    return status == kReplyAccepted ? ResultOf(reply) : status;
  });
}

VEL_API int VEL_WINAPI Vel_ResetDev(DeviceHandle handle, std::uint8_t* answer, int* answerLength) {
  return Guarded(kDeviceExchangeFailed, [&] {
    PipeBuffer reply;
    const int status = SendHandleRequest(kCodeResetDev, handle, reply, kMinimumDataReply);
    return CopyDataReply(reply, status, answer, kResetAnswerCapacity, answerLength);
  });
}

VEL_API int VEL_WINAPI Vel_GetDevInfo(DeviceHandle handle, void* info) {
  return Guarded(kDeviceExchangeFailed, [&] {
    PipeBuffer reply;
    const int status = SendHandleRequest(kCodeGetDevInfo, handle, reply, kMinimumDataReply);
    return CopyDataReply(reply, status, static_cast<std::uint8_t*>(info), kDevInfoCapacity,
                         nullptr);
  });
}

VEL_API int VEL_WINAPI VelCSP_ListAllDev(char* list, int* listLength, int* count) {
  return Vel_ListAllDev(list, listLength, count);
}

VEL_API int VEL_WINAPI VelCSP_OpenDev(const char* name, int nameLength, DeviceHandle* handle) {
  DeviceHandle opened = 0;
  Vel_OpenDev(name, nameLength, &opened);
  if (handle != nullptr) *handle = opened;
  return 0;
}

VEL_API int VEL_WINAPI VelCSP_CloseDev(DeviceHandle handle) { return Vel_CloseDev(handle); }
