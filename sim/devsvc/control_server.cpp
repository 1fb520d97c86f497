// Serves the control pipe: each client on its own thread, one answer per command.
#include "sim/devsvc/control_server.h"

#include <cstdio>

#include "sim/devsvc/control_client.h"
#include "sim/devsvc/detached_thread.h"
#include "sim/devsvc/pipe_message.h"
#include "sim/service/control_commands.h"
#include "sim/token/owner_only_descriptor.h"

namespace devsvc {
namespace {
constexpr DWORD kBufferSize = 4096;
constexpr char kPidCommand[] = "pid";

// Message mode, local clients only, and a descriptor that lets in the user
// who runs the service alone: the controls set PINs and read the trace.
HANDLE CreateControlInstance(DWORD extraFlags) {
  sim::OwnerOnlyDescriptor owner(L"GA", false);
  if (owner.Attributes() == nullptr) return INVALID_HANDLE_VALUE;
  return CreateNamedPipeW(kControlPipeName, PIPE_ACCESS_DUPLEX | extraFlags,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                              PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0,
                          owner.Attributes());
}

std::string Answer(sim::DeviceService& service, const std::string& command, bool* quit) {
  // The process id lets a starter tell its own service from a stale one.
  if (command == kPidCommand) return std::to_string(GetCurrentProcessId());
  const sim::ControlAnswer answer = sim::RunControlCommand(service, command);
  *quit = answer.quit;
  return answer.text;
}

void ServeControlClient(sim::DeviceService& service, HANDLE pipe) {
  // Whatever fails here ends this client's connection, never the service.
  try {
    for (;;) {
      const std::optional<std::string> command = ReadMessage(pipe, kControlMessageLimit);
      if (!command) break;
      bool quit = false;
      const std::string answer = Answer(service, *command, &quit);
      const bool written = WriteMessage(pipe, answer.data(), answer.size());
      if (quit) {
        FlushFileBuffers(pipe);
        ExitProcess(0);
      }
      if (!written) break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devsvc: a control connection ended: %s\n", e.what());
  }
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
}
}  // namespace

HANDLE CreateFirstControlInstance() { return CreateControlInstance(FILE_FLAG_FIRST_PIPE_INSTANCE); }

void ServeControlPipe(sim::DeviceService& service, HANDLE firstInstance) {
  HANDLE pipe = firstInstance;
  for (;;) {
    if (pipe != INVALID_HANDLE_VALUE) {
      if (!(ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED)) {
        CloseHandle(pipe);
      } else if (!StartDetachedThread([&service, pipe] { ServeControlClient(service, pipe); })) {
        CloseHandle(pipe);  // no thread for it now; the client sees a closed pipe
      }
    } else {
      Sleep(100);  // out of pipe instances for a moment
    }
    pipe = CreateControlInstance(0);
  }
}
}  // namespace devsvc
