// The command line of devsvc.exe.
#pragma once
#include <optional>
#include <string>

#include "sim/service/device_service.h"

namespace devsvc {
enum class Mode { Serve, Control, Help };

struct CommandLine {
  Mode mode = Mode::Serve;
  sim::ServiceOptions service;
  bool trace = false;
  std::string controlCommand;  // Mode::Control: the words after "control"
};

// Exit codes of "devsvc control": the answer was "ok" or a listing, the
// service refused the command, the command line was wrong, no service answered.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoService = 3;

extern const char kUsage[];

// Nothing, with a message in error, when the command line is not understood.
std::optional<CommandLine> ParseCommandLine(int argc, char** argv, std::string* error);
}  // namespace devsvc
