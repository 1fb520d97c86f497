// The command line: the command table's shape, the options each command
// takes, parsing (an option a command does not take is refused) and the help
// texts.
#pragma once
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tools/tokentool/module_api.h"

namespace tokentool {
enum OptionBit : unsigned {
  kOptToken = 1u << 0,
  kOptPinStdin = 1u << 1,
  kOptExchange = 1u << 2,
  kOptForce = 1u << 3,
  kOptIn = 1u << 4,
  kOptOut = 1u << 5,
  kOptSignature = 1u << 6,
  kOptHash = 1u << 7,
  kOptFormat = 1u << 8,
  kOptEncoding = 1u << 9,
};

struct Options {
  std::string command;
  std::vector<std::string> arguments;  // the command's positional arguments
  std::string token;                   // --token: index, serial or name; empty = the first
  bool pinStdin = false;
  bool exchange = false;
  bool force = false;
  std::string in;         // --in FILE, "-" = standard input
  std::string out;        // --out FILE; empty = standard output
  std::string signature;  // --signature FILE
  std::string hash = "sha1";
  std::string format;  // one of the command's formats; the first when not given
  std::string encoding = "gbk";
};

struct CommandEntry {
  const char* name;
  const char* arguments;  // positional arguments for the usage line
  int positional;         // how many the command takes
  unsigned options;       // the OptionBits that apply
  const char* formats;    // "hex|bin|base64": values of --format, default first; null = none
  const char* summary;
  int (*run)(const ModuleApi&, const Options&);
  bool loadsModule = true;  // false: runs without the module (and the device service)
  int optionalPositional = 0;  // how many more it may take
};

// Fills options from argv[2..] for the command. False, with the reason on
// stderr, for an unknown option, one the command does not take, a missing
// value, a value outside its list, or the wrong number of arguments.
bool ParseCommandLine(int argc, char** argv, const CommandEntry& command, Options* options);

void PrintToolHelp(std::FILE* out, std::span<const CommandEntry> commands);
void PrintCommandHelp(std::FILE* out, const CommandEntry& command);
}  // namespace tokentool
