// The read-only commands: tokens with their serials, containers, flags and
// PIN tries, and random bytes from the token.
#include <cstdio>

#include "card/session.h"
#include "tools/tokentool/commands.h"
#include "tools/tokentool/user_pin.h"

namespace tokentool {
namespace {
// Prints what the token tells without a PIN and fetches random bytes from it. CommandList holds a
// TokenLock and opens and closes each device itself, while the other commands make a LockedToken
// and go on only if its Status() is kExitOk. Where a command tests for module exports, it does so
// before the token is locked, because the calls that follow use those function pointers directly.
constexpr int kRandomLimit = 4096;
constexpr std::uint8_t kGetChallenge16[] = {0x00, 0x84, 0x00, 0x00, 0x10};
// Has to match the number of bytes that kGetChallenge16 asks for, since CommandRandom finds the
// status word of the reply by it.
constexpr int kChallengeBytes = 16;

void PrintTries(const char* label, int tries) {
  if (tries == kNoTryCount)
    std::printf("%s: unknown\n", label);
  else
    std::printf("%s: %d\n", label, tries);
}

// Calls Velxe_GetPinTime without testing it, so the caller must have passed it through HasExport
// first, as CommandInfo and CommandTries do.
void PrintBothTries(const LockedToken& token) {
  const ModuleApi& api = token.Api();
  PrintTries("user PIN tries left", api.Velxe_GetPinTime(token.Handle(), vel::kKeyRefUserPin, 0));
  PrintTries("SO PIN tries left", api.Velxe_GetPinTime(token.Handle(), vel::kKeyRefSoPin, 0));
}

// Only 1 counts as yes; 0 and any other value, such as -1, print as no.
const char* YesNo(int flag) { return flag == 1 ? "yes" : "no"; }
}  // namespace

int CommandList(const ModuleApi& api, const Options&) {
  TokenLock lock(api);
  if (!lock.Held()) return kExitFailure;
  std::vector<std::string> names;
  if (!ListDevices(api, &names))
    return Fail(kExitNoService, "the device service did not list the tokens");
  if (names.empty()) return Fail(kExitNoToken, "no token is inserted");
  // One unreadable token does not end the list: the failure stays in exitCode while the remaining
  // tokens are still printed.
  int exitCode = kExitOk;
  for (std::size_t index = 0; index < names.size(); ++index) {
    const std::string& name = names[index];
    DeviceHandle handle = 0;
    // The result shows in the handle: if it is still 0, the serial stays empty and the token is
    // reported like one whose serial cannot be read.
    api.VelCSP_OpenDev(name.c_str(), static_cast<int>(name.size()), &handle);
    const std::string serial = handle != 0 ? ReadSerial(api, handle) : std::string();
    if (handle != 0) api.VelCSP_CloseDev(handle);
    if (serial.empty())
      exitCode = Fail(kExitFailure, "the serial number of \"%s\" cannot be read", name.c_str());
    // Printed even without a serial, so the index column runs on without gaps in the order that
    // ListDevices gave.
    std::printf("%zu\t%s\t%s\n", index, name.c_str(), serial.c_str());
  }
  return exitCode;
}

int CommandContainers(const ModuleApi& api, const Options& options) {
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  std::vector<NamedContainer> containers;
  if (const int status = ListContainers(token, &containers); status != kExitOk) return status;
  for (const NamedContainer& container : containers) std::printf("%s\n", container.name.c_str());
  return kExitOk;
}

int CommandInfo(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.Vel_IsDefaultPin, "Vel_IsDefaultPin") ||
      !HasExport(api.Vel_IsOpenPage, "Vel_IsOpenPage") ||
      !HasExport(api.Vel_GetPinMaxTryTimes, "Vel_GetPinMaxTryTimes") ||
      !HasExport(api.Velxe_GetPinTime, "Velxe_GetPinTime"))
    return kExitFailure;
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  const std::string serial = ReadSerial(api, token.Handle());
  if (serial.empty()) return token.Fail(kExitFailure, "the serial number cannot be read");
  // The serial and the limit are both read before the first line is printed, so a failure of
  // either leaves no partial report. A limit of 0 means the read failed.
  const int retryLimit = api.Vel_GetPinMaxTryTimes(token.Handle());
  if (retryLimit == 0) return token.Fail(kExitFailure, "the flags file cannot be read");
  std::printf("device: %s\n", token.Name().c_str());
  std::printf("serial: %s\n", serial.c_str());
  std::printf("default PIN: %s\n", YesNo(api.Vel_IsDefaultPin(token.Handle())));
  std::printf("open page: %s\n", YesNo(api.Vel_IsOpenPage(token.Handle())));
  std::printf("PIN retry limit: %d\n", retryLimit);
  PrintBothTries(token);
  return kExitOk;
}

int CommandTries(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.Velxe_GetPinTime, "Velxe_GetPinTime")) return kExitFailure;
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  PrintBothTries(token);
  return kExitOk;
}

// GET CHALLENGE of 16 bytes, as often as the count needs.
int CommandRandom(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.Vel_APDUDev, "Vel_APDUDev")) return kExitFailure;
  const std::string& countText = options.arguments[0];
  char* end = nullptr;
  const long count = std::strtol(countText.c_str(), &end, 10);
  // An empty text, trailing characters as in "12x" and values out of range are all refused. A
  // number too large for long comes back from strtol as LONG_MAX, which is above the limit.
  if (countText.empty() || *end != 0 || count < 1 || count > kRandomLimit)
    return Fail(kExitUsage, "the count of random bytes is 1 to %d", kRandomLimit);
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  Bytes random;
  // Each round adds 16 bytes, so a count of 40 takes three rounds and gathers 48; the resize after
  // the loop cuts them to 40.
  while (random.size() < static_cast<std::size_t>(count)) {
    std::uint8_t response[vel::kApduResponseCapacity] = {};
    // Holds the capacity going in and the reply's length coming out, so it must be set anew in
    // each round.
    int length = sizeof response;
    // A good reply is 18 bytes: 16 random ones and the status word 90 00. The length is tested
    // before the status bytes are looked at.
    if (api.Vel_APDUDev(token.Handle(), kGetChallenge16, sizeof kGetChallenge16, response,
                        &length) != 0 ||
        length != kChallengeBytes + 2 || response[kChallengeBytes] != 0x90 ||
        response[kChallengeBytes + 1] != 0x00)
      return token.Fail(kExitFailure, "the token gave no random bytes");
    random.insert(random.end(), response, response + kChallengeBytes);
  }
  random.resize(static_cast<std::size_t>(count));
  if (!WriteOutput(options.out, Encode(options.format, random)))
    return Fail(kExitFailure, "cannot write %s", options.out.c_str());
  return kExitOk;
}
}  // namespace tokentool
