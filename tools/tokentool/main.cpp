// tokentool: lists tokens, serials, containers, flags and PIN tries, verifies
// and changes PINs, manages containers, keys and certificates, and signs.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/tokentool/commands.h"

namespace tokentool {
namespace {
// Turns the command line into one call of a command function and its result into the exit code.
// Two static tables map names to functions: the registry commands take no parameters, the others
// receive the module's exports and the parsed options. Run answers a help request first, then
// parses, tries the registry table, and looks in the main table last. The registry commands return
// before LoadModule is reached, and a wrong number of arguments is reported before it as well. The
// usage text is printed from the same tables, so a new entry shows up there by itself.
constexpr int kNoArguments = 0;

struct CommandEntry {
  const char* name;
  // Only printed, never parsed: it has to be kept in step with positional by hand.
  const char* arguments;  // for the usage text
  int positional;         // how many positional arguments it takes
  int (*run)(const ModuleApi&, const Options&);
};

// These four adapters give CommandVerify and CommandChange, which take a third flag, the
// two-parameter shape of CommandEntry::run. The flag is false for the user PIN and true for the
// other one.
int VerifyUser(const ModuleApi& api, const Options& o) { return CommandVerify(api, o, false); }
int VerifySo(const ModuleApi& api, const Options& o) { return CommandVerify(api, o, true); }
int ChangeUser(const ModuleApi& api, const Options& o) { return CommandChange(api, o, false); }
int ChangeSo(const ModuleApi& api, const Options& o) { return CommandChange(api, o, true); }

constexpr CommandEntry kCommands[] = {
    {"list", "", kNoArguments, CommandList},
    {"containers", "[--device NAME]", kNoArguments, CommandContainers},
    {"info", "[--device NAME]", kNoArguments, CommandInfo},
    {"tries", "[--device NAME]", kNoArguments, CommandTries},
    {"verify-user", "[--device NAME] [--pin-stdin]", kNoArguments, VerifyUser},
    {"verify-so", "[--device NAME] [--pin-stdin]", kNoArguments, VerifySo},
    {"change-user", "[--device NAME] [--pin-stdin]", kNoArguments, ChangeUser},
    {"change-so", "[--device NAME] [--pin-stdin]", kNoArguments, ChangeSo},
    {"create-container", "NAME [--device NAME]", 1, CommandCreateContainer},
    {"delete-container", "NAME [--device NAME] [--pin-stdin]", 1, CommandDeleteContainer},
    {"genkey", "CONTAINER [--exchange] [--device NAME] [--pin-stdin]", 1, CommandGenKey},
    {"write-cert", "CONTAINER FILE [--exchange] [--device NAME] [--pin-stdin]", 2,
     CommandWriteCert},
    {"read-cert", "CONTAINER FILE [--exchange] [--device NAME]", 2, CommandReadCert},
    {"sign", "CONTAINER TEXT [--device NAME] [--pin-stdin]", 2, CommandSign},
};

// Commands that run without loading the module.
struct RegistryCommandEntry {
  const char* name;
  // Takes no options: Run refuses positional arguments for these commands, and any options given
  // are parsed but not passed on.
  int (*run)();
};

constexpr RegistryCommandEntry kRegistryCommands[] = {
    {"register", CommandRegister},
    {"unregister", CommandUnregister},
};

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid; null sends Run on to kCommands.
const RegistryCommandEntry* FindRegistryCommand(const std::string& name) {
  for (const RegistryCommandEntry& entry : kRegistryCommands)
    if (name == entry.name) return &entry;
  return nullptr;
}

void PrintUsage(std::FILE* out) {
  std::fprintf(out, "usage: tokentool COMMAND [ARGUMENTS] [OPTIONS]\n\ncommands:\n");
  for (const CommandEntry& entry : kCommands) {
    // Entries without arguments take the plain format, which avoids trailing blanks. The width of
    // 17 leaves at least one blank after the longest names, which have 16 characters.
    if (entry.arguments[0] == 0)
      std::fprintf(out, "  %s\n", entry.name);
    else
      std::fprintf(out, "  %-17s %s\n", entry.name, entry.arguments);
  }
  for (const RegistryCommandEntry& entry : kRegistryCommands) std::fprintf(out, "  %s\n", entry.name);
  std::fprintf(out,
               "\noptions:\n"
               "  --device NAME  the token to use (default: the first one listed)\n"
               "  --pin-stdin    read PINs as lines of standard input instead of the console;\n"
               "                 PIN-protected commands verify the user PIN first\n"
               "  --exchange     use the container's exchange key pair\n"
               "  --help         show this text\n"
               "\nexit codes: 0 success, 1 failure, 2 usage error\n");
}

const CommandEntry* FindCommand(const std::string& name) {
  for (const CommandEntry& entry : kCommands)
    if (name == entry.name) return &entry;
  return nullptr;
}

// Options may stand anywhere after the command. False on an unknown option or
// a missing option value.
bool ParseArguments(int argc, char** argv, Options* options) {
  // Needs argc of at least 2, which Run tests before it calls.
  options->command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--device") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "tokentool: --device needs a name\n\n");
        return false;
      }
      // The next word is taken whatever it looks like, even when it starts with "--", and the loop
      // then skips it.
      options->device = argv[++i];
    } else if (argument == "--pin-stdin") {
      options->pinStdin = true;
    } else if (argument == "--exchange") {
      options->exchange = true;
    } else if (argument.size() > 2 && argument.compare(0, 2, "--") == 0) {
      std::fprintf(stderr, "tokentool: unknown option %s\n\n", argument.c_str());
      return false;
    } else {
      // Single-dash words and a bare "--" land here too. For "sign BOX hello --device T1" the list
      // ends up as BOX and hello, which matches the count of 2 in the table.
      options->arguments.push_back(argument);
    }
  }
  return true;
}

bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  return false;
}

int Run(int argc, char** argv) {
  // Comes before parsing, so that help works without a command and next to otherwise invalid
  // arguments.
  if (WantsHelp(argc, argv)) {
    PrintUsage(stdout);
    return kExitOk;
  }
  Options options;
  // The order matters: with no command there is no argv[1] for ParseArguments to read.
  if (argc < 2 || !ParseArguments(argc, argv, &options)) {
    PrintUsage(stderr);
    return kExitUsage;
  }
  if (const RegistryCommandEntry* entry = FindRegistryCommand(options.command)) {
    if (!options.arguments.empty()) {
      std::fprintf(stderr, "usage: tokentool %s\n", entry->name);
      return kExitUsage;
    }
    return entry->run();
  }
  const CommandEntry* command = FindCommand(options.command);
  if (command == nullptr) {
    std::fprintf(stderr, "tokentool: unknown command \"%s\"\n\n", options.command.c_str());
    PrintUsage(stderr);
    return kExitUsage;
  }
  // The count must match exactly; surplus arguments are refused, not ignored.
  if (static_cast<int>(options.arguments.size()) != command->positional) {
    std::fprintf(stderr, "usage: tokentool %s %s\n", command->name, command->arguments);
    return kExitUsage;
  }
  ModuleApi api = {};
  if (!LoadModule(&api)) return kExitFailure;
  return command->run(api, options);
}
}  // namespace
}  // namespace tokentool

int main(int argc, char** argv) {
  // An exception that left main would end the process through std::terminate, so it becomes a
  // message and an ordinary failure code here.
  try {
    return tokentool::Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tokentool: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "tokentool: unexpected failure\n");
  }
  return tokentool::kExitFailure;
}
