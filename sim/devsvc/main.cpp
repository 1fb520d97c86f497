// devsvc.exe: the device service with simulated tokens, and its control client.
#include <windows.h>

#include <cstdio>
#include <exception>
#include <memory>

#include "sim/devsvc/control_client.h"
#include "sim/devsvc/control_server.h"
#include "sim/devsvc/detached_thread.h"
#include "sim/devsvc/module_pipes.h"
#include "sim/devsvc/options.h"
#include "sim/devsvc/state_folder.h"

namespace {
// One deadline for the whole exchange: opening the pipe, sending the command and reading the
// answer.
constexpr unsigned kControlTimeoutMs = 5000;
// Held for the life of the service: a second one would fight the first one
// over the module's pipe instances.
constexpr wchar_t kSingleServiceMutex[] = L"Local\\velsim_device_service";

// The exit code follows the answer's text: one that starts with "error" gives kExitRefused, any
// other kExitOk.
int RunControl(const std::string& command) {
  const std::optional<std::string> answer =
      devsvc::SendControlCommand(command, kControlTimeoutMs);
  if (!answer) {
    std::fprintf(stderr, "devsvc: no device service answered\n");
    return devsvc::kExitNoService;
  }
  std::fwrite(answer->data(), 1, answer->size(), stdout);
  // The empty test must come first, as back() needs at least one character; an empty answer prints
  // a bare newline.
  if (answer->empty() || answer->back() != '\n') std::fputc('\n', stdout);
  return answer->rfind("error", 0) == 0 ? devsvc::kExitRefused : devsvc::kExitOk;
}

int Serve(const devsvc::CommandLine& line) {
  HANDLE running = CreateMutexW(nullptr, FALSE, kSingleServiceMutex);
  if (running == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    std::fprintf(stderr, "devsvc: another device service is running (error %lu)\n",
                 GetLastError());
    return 1;
  }
  HANDLE control = devsvc::CreateFirstControlInstance();
  if (control == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "devsvc: cannot create the control pipe (error %lu)\n", GetLastError());
    return 1;
  }
  if (!devsvc::PrepareStateFolder(line.service.stateDirectory)) {
    std::fprintf(stderr,
                 "devsvc: the state folder %s is open to other users and cannot be made private "
                 "to this user here; name a folder that does not exist yet (it is made private) "
                 "or one that is private already\n",
                 line.service.stateDirectory.c_str());
    return 1;
  }
  std::unique_ptr<sim::DeviceService> service;
  try {
    service = std::make_unique<sim::DeviceService>(line.service);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devsvc: cannot open the state folder %s: %s\n",
                 line.service.stateDirectory.c_str(), e.what());
    return 1;
  }
  if (!service->StateFolderPrivate()) {
    std::fprintf(stderr, "devsvc: warning: %s cannot be made private to this user\n",
                 line.service.stateDirectory.c_str());
  }
  service->SetTraceEnabled(line.trace);
  std::printf("devsvc: %zu token(s) from %s\n", service->Tokens().size(),
              line.service.stateDirectory.c_str());
  std::fflush(stdout);
  sim::DeviceService& served = *service;
  if (!devsvc::StartDetachedThread([&served] { devsvc::ServeModulePipes(served); })) {
    std::fprintf(stderr, "devsvc: cannot start serving the module pipe (error %lu)\n",
                 GetLastError());
    return 1;
  }
  devsvc::ServeControlPipe(*service, control);
}
}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const std::optional<devsvc::CommandLine> line = devsvc::ParseCommandLine(argc, argv, &error);
  if (!line) {
    std::fprintf(stderr, "devsvc: %s\n\n%s", error.c_str(), devsvc::kUsage);
    return devsvc::kExitUsage;
  }
  switch (line->mode) {
    case devsvc::Mode::Help:
      std::fputs(devsvc::kUsage, stdout);
      return 0;
    case devsvc::Mode::Control:
      return RunControl(line->controlCommand);
    case devsvc::Mode::Serve:
      break;
  }
  return Serve(*line);
}
