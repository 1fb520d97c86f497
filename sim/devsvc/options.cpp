// Parses devsvc.exe's options; the state folder defaults to one under
// %LOCALAPPDATA%, or the current directory when that is not set.
#include "sim/devsvc/options.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace devsvc {
namespace {
// The bound is inclusive and also goes into the error text below, so check and message stay in
// step.
constexpr int kMaxTokens = 64;
// An exact length, not a maximum: 16 hex digits are 64 bits, and a shorter serial must be written
// with its leading zeros.
constexpr std::size_t kSerialDigits = 16;

// An empty LOCALAPPDATA counts as unset; taken as it is, it would give a path relative to whatever
// folder is current later.
std::string DefaultStateDirectory() {
  const char* localAppData = std::getenv("LOCALAPPDATA");
  const std::filesystem::path base =
      localAppData != nullptr && *localAppData != '\0' ? std::filesystem::path(localAppData)
                                                       : std::filesystem::current_path();
  return (base / "VelSim" / "tokens").string();
}

// The whole text must be the number: "12x" fails because parsing stops at the x. It may still have
// stored 12 in value by then, so a caller must give up on false rather than go on with what is
// there.
template <typename T>
bool ParseNumber(const char* text, int base, T* value) {
  const char* end = text + std::strlen(text);
  const auto [stop, error] = std::from_chars(text, end, *value, base);
  return error == std::errc() && stop == end && stop != text;
}
}  // namespace

const char kUsage[] =
    "devsvc [--state DIR] [--tokens N] [--serial-base HEX] [--trace]\n"
    "    Serves simulated tokens to every process that loads the module.\n"
    "    --state DIR        folder of the token images (default %LOCALAPPDATA%\\VelSim\\tokens)\n"
    "    --tokens N         tokens to personalise when the folder holds none (default 1)\n"
    "    --serial-base HEX  serial of the first new token, 16 hex digits; the next count up\n"
    "    --trace            record APDUs from the start\n"
    "devsvc control COMMAND...\n"
    "    Sends one command to the running service and prints its answer:\n"
    "    list | remove NAME | insert NAME | add | set-pin NAME KEYREF PIN |\n"
    "    set-tries NAME KEYREF N |\n"
    "    fault no-reply|short|wrong-length|corrupt-mac|garble|oversized|delay MS |\n"
    "    remove-after N (the token goes after answering the Nth APDU from now) |\n"
    "    fault list | fault clear | trace-on | trace-off | trace | trace-clear | pid | quit\n"
    "    (NAME: a device name such as \"VEL USB Token 0\", or its number; KEYREF 1 user\n"
    "    PIN, 2 SO PIN; a PIN has 1 to 32 characters; N from 0 to the token's retry limit)\n"
    "    Exit code: 0 done, 1 the service refused the command, 2 a wrong command line,\n"
    "    3 no device service answered.\n";

std::optional<CommandLine> ParseCommandLine(int argc, char** argv, std::string* error) {
  CommandLine line;
  // From here on an empty folder means that --state was not given, which the last step of the
  // parsing relies on.
  line.service.stateDirectory.clear();
  if (argc >= 2 && std::strcmp(argv[1], "control") == 0) {
    line.mode = Mode::Control;
    for (int i = 2; i < argc; ++i) {
      // The words are joined by single spaces, so a device name gives the same command with or
      // without quotes around it.
      if (i > 2) line.controlCommand += ' ';
      line.controlCommand += argv[i];
    }
    // Reached by "control" alone and also by "control" followed by one empty argument.
    if (line.controlCommand.empty()) {
      *error = "control needs a command";
      return std::nullopt;
    }
    return line;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    // Help wins over whatever follows it, but an error in an earlier option has already returned.
    if (option == "--help" || option == "-h" || option == "/?") {
      line.mode = Mode::Help;
      return line;
    }
    if (option == "--trace") {
      line.trace = true;
      continue;
    }
    // Options without a value must be handled above this test, since they may come last. An
    // unknown last option ends here as well, hence the double wording.
    if (value == nullptr) {
      *error = "unknown option or missing value: " + option;
      return std::nullopt;
    }
    // Steps over the value, so that it is not read as an option in the next round, even when it
    // starts with dashes.
    ++i;
    if (option == "--state") {
      line.service.stateDirectory = value;
    } else if (option == "--tokens") {
      // "-1" parses as a number, so the lower bound needs its own test.
      if (!ParseNumber(value, 10, &line.service.tokenCount) || line.service.tokenCount < 0 ||
          line.service.tokenCount > kMaxTokens) {
        *error = "--tokens takes a number from 0 to " + std::to_string(kMaxTokens);
        return std::nullopt;
      }
    } else if (option == "--serial-base") {
      if (std::strlen(value) != kSerialDigits ||
          !ParseNumber(value, 16, &line.service.serialBase)) {
        *error = "--serial-base takes 16 hex digits";
        return std::nullopt;
      }
    } else {
      *error = "unknown option: " + option;
      return std::nullopt;
    }
  }
  // An explicit but empty --state value gets the default folder too.
  if (line.service.stateDirectory.empty()) line.service.stateDirectory = DefaultStateDirectory();
  return line;
}
}  // namespace devsvc
