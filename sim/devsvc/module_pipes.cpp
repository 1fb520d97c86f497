// Finds each new instance of the module's pipe at once and serves it until
// the module closes it.
#include "sim/devsvc/module_pipes.h"

#include <windows.h>

#include <thread>

#include "sim/devsvc/pipe_message.h"
#include "sim/service/wire_format.h"

namespace devsvc {
namespace {
// When no instance exists at all WaitNamedPipe fails at once; try again soon.
constexpr DWORD kNoPipeRetryMs = 5;

// One module process: one request, one reply, until it closes its end. A
// request the service leaves unanswered drops the connection, which is what
// the module sees of a device service that stopped answering.
void ServeConnection(sim::DeviceService& service, HANDLE pipe) {
  for (;;) {
    const std::optional<std::string> request = ReadMessage(pipe, sim::wire::kMessageLimit);
    if (!request) break;
    const std::optional<std::vector<std::uint8_t>> reply = service.HandleRequest(
        reinterpret_cast<const std::uint8_t*>(request->data()), request->size());
    if (!reply || !WriteMessage(pipe, reply->data(), reply->size())) break;
  }
  CloseHandle(pipe);
}
}  // namespace

void ServeModulePipes(sim::DeviceService& service) {
  for (;;) {
    // Blocks while instances exist but none is free; returns when a module
    // process creates a new one.
    if (!WaitNamedPipeW(kModulePipeName, NMPWAIT_WAIT_FOREVER)) {
      Sleep(kNoPipeRetryMs);
      continue;
    }
    HANDLE pipe = CreateFileW(kModulePipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      // Busy: another client was quicker, wait again. Anything else (an
      // instance we may not open) must not turn this loop into a spin.
      if (GetLastError() != ERROR_PIPE_BUSY) Sleep(kNoPipeRetryMs);
      continue;
    }
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
      CloseHandle(pipe);
      continue;
    }
    std::thread(ServeConnection, std::ref(service), pipe).detach();
  }
}
}  // namespace devsvc
