// Finds each new instance of the module's pipe, checks who created it, and
// serves it until the module closes it.
#include "sim/devsvc/module_pipes.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "sim/devsvc/detached_thread.h"
#include "sim/devsvc/pipe_message.h"
#include "sim/devsvc/pipe_server_check.h"
#include "sim/service/wire_format.h"

namespace devsvc {
namespace {
// While no module process has an instance at all, WaitNamedPipe fails at
// once: look again after a pause that doubles up to the longest one, so an
// idle service costs next to nothing and a module that starts is still
// found within that time. Any instance seen starts the pauses over.
constexpr DWORD kFirstRetryMs = 1;
constexpr DWORD kLongestRetryMs = 32;
// The module's pipe may not act on our behalf: it sees who we are, no more.
constexpr DWORD kOpenFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

// One module process: one request, one reply, until it closes its end. A
// request the service leaves unanswered drops the connection, which is what
// the module sees of a device service that stopped answering.
void ServeConnection(sim::DeviceService& service, HANDLE pipe) {
  try {
    for (;;) {
      const std::optional<std::string> request = ReadMessage(pipe, sim::wire::kMessageLimit);
      if (!request) break;
      const std::optional<std::vector<std::uint8_t>> reply = service.HandleRequest(
          reinterpret_cast<const std::uint8_t*>(request->data()), request->size());
      if (!reply || !WriteMessage(pipe, reply->data(), reply->size())) break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devsvc: a module connection ended: %s\n", e.what());
  }
  CloseHandle(pipe);
}

// The opened instance in message mode, when its server may be served.
bool AcceptInstance(HANDLE pipe) {
  const ServerVerdict verdict = CheckPipeServer(pipe);
  if (!verdict.allowed) {
    std::fprintf(stderr, "devsvc: refused a module pipe instance of process %lu: %s\n",
                 verdict.processId, verdict.reason.c_str());
    return false;
  }
  DWORD mode = PIPE_READMODE_MESSAGE;
  return SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr) != 0;
}
}  // namespace

void ServeModulePipes(sim::DeviceService& service) {
  DWORD retryMs = kFirstRetryMs;
  for (;;) {
    // Blocks while instances exist but none is free; returns when a module
    // process creates a new one.
    if (!WaitNamedPipeW(kModulePipeName, NMPWAIT_WAIT_FOREVER)) {
      Sleep(retryMs);
      retryMs = std::min(2 * retryMs, kLongestRetryMs);
      continue;
    }
    retryMs = kFirstRetryMs;
    HANDLE pipe = CreateFileW(kModulePipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, kOpenFlags, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      // Busy: another client was quicker, wait again. Anything else (an
      // instance we may not open) must not turn this loop into a spin.
      if (GetLastError() != ERROR_PIPE_BUSY) Sleep(kLongestRetryMs);
      continue;
    }
    if (!AcceptInstance(pipe)) {
      CloseHandle(pipe);
      continue;
    }
    if (!StartDetachedThread([&service, pipe] { ServeConnection(service, pipe); }))
      CloseHandle(pipe);  // no thread for it now; the module sees a closed pipe
  }
}
}  // namespace devsvc
