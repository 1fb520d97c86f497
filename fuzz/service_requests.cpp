// The device service's request parser: any request messages, one after
// another, to a service with one token. Each record is a control byte, a
// 16-bit length and the request. Control bit 0 puts the handle of the last
// successful open into the request (handles are random, so the fuzzer could
// not name one), bit 1 sets the request's own length field to what follows
// it. Every reply must be one the module can read: within the pipe's 2048
// bytes, and on success with length fields that match its size. The trace
// is on: what follows Lc in a PIN command (save a trailing Le) must never
// reach it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/common/fresh_service.h"
#include "fuzz/common/fuzz_input.h"
#include "sim/service/trace.h"
#include "sim/service/wire_format.h"

namespace {
namespace wire = sim::wire;
using velfuzz::Bytes;

void Fail(const char* what, std::uint16_t code, std::size_t size) {
  std::fprintf(stderr, "reply to request %u (%zu bytes): %s\n", code, size, what);
  std::abort();
}

void CheckReply(std::uint16_t code, const Bytes& reply) {
  if (reply.size() > wire::kMessageLimit) Fail("longer than the pipe buffer", code, reply.size());
  if (reply.size() < wire::SmallestAcceptedReply(code)) Fail("too short", code, reply.size());
  if (reply.size() < 2 || wire::ReadU16(reply.data()) != sim::kResultOk) return;
  switch (code) {
    case wire::kListAllDev: {
      const std::size_t length = wire::ReadU32(reply.data() + wire::kListLengthOffset);
      if (length + 10 != reply.size()) Fail("list length off", code, reply.size());
      break;
    }
    case wire::kApduDev:
    case wire::kResetDev:
    case wire::kGetDevInfo: {
      const std::size_t length = wire::ReadU32(reply.data() + wire::kDataLengthOffset);
      if (length + wire::kReplyHead != reply.size()) Fail("data length off", code, reply.size());
      break;
    }
    default:
      break;
  }
}

bool IsPinCommand(std::uint8_t ins) {
  return ins == 0x20 || ins == 0x21 || ins == 0x24 || ins == 0x2C;
}

void CheckTrace(const sim::DeviceService& service) {
  constexpr std::size_t kDataOffset = 5;
  for (const sim::TraceEntry& entry : service.Trace()) {
    sim::TraceEntryText(entry);
    const Bytes& command = entry.command;
    if (command.size() <= kDataOffset || !IsPinCommand(command[1])) continue;
    const bool trailingLe = command.size() == kDataOffset + command[4] + 1;
    const std::size_t end = trailingLe ? command.size() - 1 : command.size();
    for (std::size_t i = kDataOffset; i < end; ++i) {
      if (command[i] != 0) {
        std::fprintf(stderr, "PIN command data in the trace at byte %zu\n", i);
        std::abort();
      }
    }
  }
}

void PutHandle(Bytes& request, std::uint32_t handle) {
  if (request.size() >= wire::kHandleRequestSize)
    wire::PutU32(request, wire::kRequestHandleOffset, handle);
}

void PutOwnLength(Bytes& request) {
  if (request.size() < wire::kCodeSize) return;
  const std::uint16_t code = wire::ReadU16(request.data());
  if (code == wire::kOpenDev && request.size() >= wire::kOpenHead)
    wire::PutU32(request, wire::kNameLengthOffset,
                 static_cast<std::uint32_t>(request.size() - wire::kOpenHead));
  if (code == wire::kApduDev && request.size() >= wire::kApduHead)
    wire::PutU32(request, wire::kCommandLengthOffset,
                 static_cast<std::uint32_t>(request.size() - wire::kApduHead));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velfuzz::FuzzInput input(data, size);
  const auto service = velfuzz::FreshService();
  service->SetTraceEnabled(true);
  std::uint32_t handle = 0;
  while (!input.Empty()) {
    const std::uint8_t ctl = input.Byte();
    Bytes request = input.LongChunk();
    if (ctl & 1) PutHandle(request, handle);
    if (ctl & 2) PutOwnLength(request);
    const std::uint16_t code = request.size() >= 2 ? wire::ReadU16(request.data()) : 0;
    const auto reply = service->HandleRequest(request.data(), request.size());
    if (!reply) continue;
    CheckReply(code, *reply);
    if (code == wire::kOpenDev && reply->size() >= wire::kHandleRequestSize &&
        wire::ReadU16(reply->data()) == sim::kResultOk)
      handle = wire::ReadU32(reply->data() + wire::kHandleOffset);
  }
  CheckTrace(*service);
  return 0;
}
