// Command-line parsing and help texts.
#include "tools/tokentool/options.h"

#include <cstring>

namespace tokentool {
namespace {
// Parses the arguments of one command and prints the help texts, both driven by a single option
// table. Each entry ties an option's name to a bit; a command's mask of such bits decides what
// ParseCommandLine accepts and what PrintCommandHelp lists. Parsing first stores the values as
// given, then fills in the default format and checks values against their lists. Lists are strings
// with "|" between the items, the first being the default for formats. A rejected command line is
// reported on stderr and may leave the options partly filled.
struct OptionEntry {
  const char* name;
  OptionBit bit;
  const char* value;  // the value's name in the help; null = a switch
  const char* help;
};

constexpr OptionEntry kOptionTable[] = {
    {"--token", kOptToken, "SEL", "the token: its index in 'list' (0, 1, ...), serial or name"},
    {"--pin-stdin", kOptPinStdin, nullptr,
     "read PINs as lines of standard input (no echo at a console); a PIN-protected command "
     "verifies the user PIN first instead of showing the PIN dialog"},
    {"--exchange", kOptExchange, nullptr, "use the container's exchange key pair (default: signature)"},
    {"--force", kOptForce, nullptr,
     "genkey: replace an existing key pair; import-cert: write a certificate whose key is not "
     "the container's; protect-folder: the folder of an earlier installation"},
    {"--in", kOptIn, "FILE", "the data, as bytes; - for standard input"},
    {"--out", kOptOut, "FILE", "write the result to FILE (default: standard output)"},
    {"--signature", kOptSignature, "FILE", "the signature to check"},
    {"--hash", kOptHash, "ALG", "sha1 (default), sha256, sha384, sha512 or md5"},
    {"--format", kOptFormat, "FMT", "the output format (see the command)"},
    {"--encoding", kOptEncoding, "ENC",
     "gbk (default): the bytes are sent as they are, as GBK text; utf8: the input is UTF-8 "
     "and is converted to GBK first"},
};

// --device is the older name of --token.
const OptionEntry* FindOption(const std::string& name) {
  // Both names lead to the same entry, so they share one bit and one field, and the help shows
  // only --token.
  const std::string wanted = name == "--device" ? "--token" : name;
  for (const OptionEntry& entry : kOptionTable)
    if (wanted == entry.name) return &entry;
  return nullptr;
}

bool InList(const char* list, const std::string& value) {
  const char* at = list;
  while (*at != 0) {
    const char* end = std::strchr(at, '|');
    const std::size_t length = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
    // Comparing lengths first rules out partial matches: "sha" is not accepted for "sha1|sha256",
    // although the first item starts with it.
    if (value.size() == length && value.compare(0, length, at, length) == 0) return true;
    // No further bar means that this was the last item.
    if (!end) break;
    at = end + 1;
  }
  return false;
}

// "hex|bin|base64" yields "hex"; a list without a bar is returned whole.
std::string DefaultFormat(const char* list) {
  const char* end = std::strchr(list, '|');
  return end ? std::string(list, end) : std::string(list);
}

// Switches ignore the value. When an option is repeated, the last value wins.
void Store(const OptionEntry& option, const std::string& value, Options* options) {
  switch (option.bit) {
    case kOptToken: options->token = value; break;
    case kOptPinStdin: options->pinStdin = true; break;
    case kOptExchange: options->exchange = true; break;
    case kOptForce: options->force = true; break;
    case kOptIn: options->in = value; break;
    case kOptOut: options->out = value; break;
    case kOptSignature: options->signature = value; break;
    case kOptHash: options->hash = value; break;
    case kOptFormat: options->format = value; break;
    case kOptEncoding: options->encoding = value; break;
  }
}

// Returns false in every case, so that the parser can report and reject in one statement.
bool UsageError(const CommandEntry& command, const std::string& reason) {
  std::fprintf(stderr, "tokentool: %s (usage: tokentool %s %s)\n", reason.c_str(), command.name,
               command.arguments);
  return false;
}

void PrintOptions(std::FILE* out, unsigned which) {
  for (const OptionEntry& option : kOptionTable) {
    // Options outside the command's mask are left out, just as the parser refuses them.
    if ((which & option.bit) == 0) continue;
    const std::string name =
        std::string(option.name) + (option.value ? std::string(" ") + option.value : "");
    // The longest entry, "--signature FILE", fills the 16 columns exactly.
    std::fprintf(out, "  %-16s %s\n", name.c_str(), option.help);
  }
}

constexpr const char* kExitCodeHelp =
    "exit codes:\n"
    "  0 success          1 other failure        2 usage error\n"
    "  3 no device service  4 no token, no such token, or token removed\n"
    "  5 wrong PIN        6 PIN blocked          7 container, key or certificate not found\n"
    "  8 cancelled        9 already exists       10 signature does not verify\n"
    "  11 certificate's key is not the container's  12 container directory full\n"
    "  13 transaction text the provider cannot sign with its lines\n";
}  // namespace

bool ParseCommandLine(int argc, char** argv, const CommandEntry& command, Options* options) {
  options->command = command.name;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
      options->arguments.push_back(argument);
      continue;
    }
    const OptionEntry* option = FindOption(argument);
    if (option == nullptr) return UsageError(command, "unknown option " + argument);
    if ((command.options & option->bit) == 0)
      return UsageError(command, "option " + argument + " does not apply to " + command.name);
    std::string value;
    if (option->value != nullptr) {
      if (i + 1 >= argc) return UsageError(command, argument + " needs a value");
      value = argv[++i];
    }
    Store(*option, value, options);
  }
  const int given = static_cast<int>(options->arguments.size());
  if (given < command.positional || given > command.positional + command.optionalPositional)
    return UsageError(command, "wrong number of arguments");
  if (command.formats != nullptr) {
    if (options->format.empty()) options->format = DefaultFormat(command.formats);
    if (!InList(command.formats, options->format))
      return UsageError(command, "--format is one of " + std::string(command.formats));
  }
  if (!InList("gbk|utf8", options->encoding))
    return UsageError(command, "--encoding is gbk or utf8");
  if (!InList("sha1|sha256|sha384|sha512|md5", options->hash))
    return UsageError(command, "--hash is one of sha1|sha256|sha384|sha512|md5");
  if (options->pinStdin && options->in == "-")
    return UsageError(command, "--pin-stdin and --in - both want standard input");
  return true;
}

void PrintToolHelp(std::FILE* out, std::span<const CommandEntry> commands) {
  std::fprintf(out,
               "usage: tokentool COMMAND [ARGUMENTS] [OPTIONS]\n"
               "       tokentool COMMAND --help | --help | --version\n\ncommands:\n");
  for (const CommandEntry& command : commands)
    std::fprintf(out, "  %-17s %s\n", command.name, command.summary);
  std::fprintf(out,
               "\nPIN-protected commands show the module's PIN dialog unless --pin-stdin is "
               "given.\nPINs are never taken from the command line.\n\n%s",
               kExitCodeHelp);
}

void PrintCommandHelp(std::FILE* out, const CommandEntry& command) {
  std::fprintf(out, "usage: tokentool %s %s\n\n%s\n", command.name, command.arguments,
               command.summary);
  if (command.options != 0) {
    std::fprintf(out, "\noptions:\n");
    PrintOptions(out, command.options);
  }
  // Commands without a format list have null here, which DefaultFormat could not take.
  if (command.formats != nullptr)
    std::fprintf(out, "\n--format: %s (default %s)\n", command.formats,
                 DefaultFormat(command.formats).c_str());
  std::fprintf(out, "\n%s", kExitCodeHelp);
}
}  // namespace tokentool
