// tokentool: tokens, serials, containers, flags and PIN tries; PIN
// verification and change; key pairs, public keys, certificates, signatures
// and random bytes, for support staff and scripts.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/tokentool/commands.h"

#ifndef VEL_TOOL_VERSION
#error "the build sets VEL_TOOL_VERSION"
#endif

namespace tokentool {
namespace {
// Looks up the command named by the first argument in kCommands and runs it. The same table row
// drives the help text, the parsing of the command line and the call, so a command is described in
// one place. Run answers requests for help and version first, then parses the options, loads the
// module if the row asks for it and calls the command's function, whose result becomes the exit
// code. Exceptions that reach main end in kExitFailure.
constexpr unsigned kTok = kOptToken;
// Contains kOptToken already, since a PIN belongs to a token; rows use either kTok or kPin.
constexpr unsigned kPin = kOptToken | kOptPinStdin;
// Shared by sign and verify, so both accept the same choices of hash and encoding. Verification
// succeeds only when these match the ones used for signing.
constexpr unsigned kData = kOptIn | kOptHash | kOptEncoding | kOptFormat;
// The words a row allows for --format. Rows without kOptFormat have a null pointer in this place.
constexpr const char* kExportFormats = "pem|der";
constexpr const char* kBinaryFormats = "hex|bin|base64";

// The table's function type takes a ModuleApi, but registration runs without a loaded module, so
// this adapter drops the argument.
int Register(const ModuleApi&, const Options& options) { return CommandRegister(options); }
int Unregister(const ModuleApi&, const Options& options) { return CommandUnregister(options); }

// A row holds the name, usage, number of required arguments, allowed options, --format words, help
// text and function. Two more values may follow: false keeps Run from loading the module, and the
// last number allows further arguments. log, for example, needs one argument and may take a folder
// after it, hence 1 at the front and 1 at the end. An option named in the usage text must also be
// in the option flags, as the two are written separately.
constexpr CommandEntry kCommands[] = {
    {"list", "", 0, 0, nullptr, "list the inserted tokens: index, name and serial", CommandList},
    {"info", "[--token SEL]", 0, kTok, nullptr,
     "show a token's serial, flags, PIN retry limit and tries left", CommandInfo},
    {"tries", "[--token SEL]", 0, kTok, nullptr, "show the tries left of both PINs", CommandTries},
    {"containers", "[--token SEL]", 0, kTok, nullptr, "list a token's key containers",
     CommandContainers},
    {"create-container", "NAME [--token SEL]", 1, kTok, nullptr,
     "create a key container (1 to 64 characters; the token holds 8)", CommandCreateContainer},
    {"delete-container", "NAME [--token SEL] [--pin-stdin]", 1, kPin, nullptr,
     "delete a key container with its keys and certificates (user PIN)", CommandDeleteContainer},
    {"verify-user", "[--token SEL] [--pin-stdin]", 0, kPin, nullptr, "verify the user PIN",
     CommandVerifyUser},
    {"verify-so", "[--token SEL] [--pin-stdin]", 0, kPin, nullptr, "verify the SO PIN",
     CommandVerifySo},
    {"change-user", "[--token SEL] [--pin-stdin]", 0, kPin, nullptr,
     "change the user PIN: current PIN, then the new one of 6 to 15 characters",
     CommandChangeUser},
    {"change-so", "[--token SEL] [--pin-stdin]", 0, kPin, nullptr,
     "change the SO PIN: current PIN, then the new one", CommandChangeSo},
    {"genkey", "CONTAINER [--exchange] [--force] [--token SEL] [--pin-stdin]", 1,
     kPin | kOptExchange | kOptForce, nullptr,
     "generate a 1024-bit RSA key pair on the token (user PIN)", CommandGenKey},
    {"export-pubkey", "CONTAINER [--exchange] [--format pem|der] [--out FILE] [--token SEL]", 1,
     kTok | kOptExchange | kOptFormat | kOptOut, kExportFormats,
     "export a container's public key (SubjectPublicKeyInfo)", CommandExportPublicKey},
    {"import-cert", "CONTAINER FILE [--exchange] [--force] [--token SEL] [--pin-stdin]", 2,
     kPin | kOptExchange | kOptForce, nullptr,
     "write a certificate (PEM or DER) into a container (user PIN); one whose key is not the "
     "container's only with --force",
     CommandImportCert},
    {"export-cert", "CONTAINER [--exchange] [--format pem|der] [--out FILE] [--token SEL]", 1,
     kTok | kOptExchange | kOptFormat | kOptOut, kExportFormats,
     "export a container's certificate", CommandExportCert},
    {"propagate", "[--token SEL]", 0, kTok, nullptr,
     "copy the token's certificates into the user's MY store, bound to the token's keys",
     CommandPropagate},
    {"unpropagate", "[--token SEL]", 0, kTok, nullptr,
     "take the certificates that propagate copied out of the user's MY store", CommandUnpropagate},
    {"sign",
     "CONTAINER --in FILE|- [--hash ALG] [--encoding gbk|utf8] [--format hex|bin|base64] "
     "[--out FILE] [--token SEL] [--pin-stdin]",
     1, kPin | kData | kOptOut, kBinaryFormats,
     "sign the data's hash (PKCS #1 v1.5) with the container's signature key (user PIN)",
     CommandSign},
    {"verify",
     "CONTAINER --in FILE|- --signature FILE [--hash ALG] [--encoding gbk|utf8] "
     "[--format hex|bin|base64] [--exchange] [--token SEL]",
     1, kTok | kData | kOptSignature | kOptExchange, kBinaryFormats,
     "check a signature of the data against the container's public key", CommandVerify},
    {"register", "[MODULE]", 0, 0, nullptr,
     "register velcsp.dll beside the tool (or the module file given by its full path) as the "
     "provider CryptoAPI loads by its name, for programs of the module's kind (32 or 64 bits)",
     Register, false, 1},
    {"unregister", "[MODULE]", 0, 0, nullptr,
     "remove the provider's registration for programs of the kind of velcsp.dll beside the tool "
     "(or of the module file given by its full path)",
     Unregister, false, 1},
    {"delete-software-keys", "", 0, 0, nullptr,
     "delete the module's own key containers in the system's software providers (on "
     "uninstallation)",
     CommandDeleteSoftwareKeys, false},
    {"protect-folder", "FOLDER [--force]", 1, kOptForce, nullptr,
     "give the install folder its access list: Administrators and SYSTEM full control, Users "
     "read and run, inherited by what it holds (on installation; an earlier installation's "
     "folder, with its examples and x86 folders, with --force)",
     CommandProtectFolder, false},
    {"log", "on [FOLDER] | off | show", 1, 0, nullptr,
     "the module's log for support: on (into FOLDER, default %APPDATA%\\velcsp\\log; "
     "administrator), off, or show where it is and its last lines",
     CommandLog, false, 1},
    {"random", "COUNT [--format hex|bin|base64] [--out FILE] [--token SEL]", 1,
     kTok | kOptFormat | kOptOut, kBinaryFormats, "COUNT (1 to 4096) random bytes from the token",
     CommandRandom},
};

// The match is exact and case-sensitive. It returns null also when the first argument is an option
// such as --help, so Run deals with help and version before it reports an unknown command.
const CommandEntry* FindCommand(const std::string& name) {
  for (const CommandEntry& entry : kCommands)
    if (name == entry.name) return &entry;
  return nullptr;
}

// Searches the arguments from index 1 without regard to what they mean, so --help counts even
// where another option's value would stand.
bool Asks(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], option) == 0) return true;
  return false;
}

int Run(int argc, char** argv) {
  // argv[1] exists only when argc is at least 2. The command is taken from that place alone, so
  // "--help sign" finds none and prints the general help, while "sign --help" prints the help of
  // sign.
  const CommandEntry* command = argc >= 2 ? FindCommand(argv[1]) : nullptr;
  const bool help = Asks(argc, argv, "--help") || Asks(argc, argv, "-h");
  // Comes before ParseCommandLine, so help for a command works without the arguments it requires.
  if (help && command != nullptr) {
    PrintCommandHelp(stdout, *command);
    return kExitOk;
  }
  // --version counts only as the sole argument; with anything after it, it ends below as an
  // unknown command.
  if (help || (argc == 2 && std::strcmp(argv[1], "--version") == 0)) {
    if (help)
      PrintToolHelp(stdout, kCommands);
    else
      std::printf("tokentool %s\n", VEL_TOOL_VERSION);
    return kExitOk;
  }
  if (command == nullptr) {
    if (argc >= 2)
      return Fail(kExitUsage, "unknown command \"%s\" (usage: tokentool --help)", argv[1]);
    return Fail(kExitUsage, "no command given (usage: tokentool --help)");
  }
  Options options;
  if (!ParseCommandLine(argc, argv, *command, &options)) return kExitUsage;
  // Starts with null pointers. Rows that do not load the module pass it on in this state, so their
  // functions must not call through it.
  ModuleApi api = {};
  // The module is loaded only after the command line has been accepted, so a typing mistake is
  // reported even where the DLL or its service is missing.
  if (command->loadsModule)
    if (const int status = LoadModule(&api); status != kExitOk) return status;
  return command->run(api, options);
}
}  // namespace
}  // namespace tokentool

int main(int argc, char** argv) {
  // Catches what the commands do not, such as a failed allocation, so that scripts get a message
  // and an exit code instead of an abnormal end. Catching also makes sure the stack is unwound, so
  // destructors such as that of SoftwareHash run and release their handles.
  try {
    return tokentool::Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tokentool: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "tokentool: unexpected failure\n");
  }
  // Reached only from the handlers, as the try block returns.
  return tokentool::kExitFailure;
}
