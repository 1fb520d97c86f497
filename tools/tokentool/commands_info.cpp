// The read-only commands: tokens with their serials, containers, flags and
// PIN tries.
#include <cstdio>

#include "card/session.h"
#include "tools/tokentool/commands.h"

namespace tokentool {
namespace {
constexpr int kNoCount = 255;

void PrintTries(const char* label, int tries) {
  if (tries == kNoCount)
    std::printf("%s: unknown\n", label);
  else
    std::printf("%s: %d\n", label, tries);
}

const char* YesNo(int flag) { return flag == 1 ? "yes" : "no"; }
}  // namespace

int CommandList(const ModuleApi& api, const Options&) {
  TokenLock lock(api);
  if (!lock.Held()) return kExitFailure;
  std::vector<std::string> names;
  if (!ListDevices(api, &names)) return kExitFailure;
  if (names.empty()) std::fprintf(stderr, "tokentool: no token is inserted\n");
  int exitCode = kExitOk;
  for (const std::string& name : names) {
    DeviceHandle handle = 0;
    api.VelCSP_OpenDev(name.c_str(), static_cast<int>(name.size()), &handle);
    const std::string serial = handle != 0 ? ReadSerial(api, handle) : std::string();
    if (handle != 0) api.VelCSP_CloseDev(handle);
    if (serial.empty()) {
      std::fprintf(stderr, "tokentool: the serial number of \"%s\" cannot be read\n", name.c_str());
      exitCode = kExitFailure;
    }
    std::printf("%s\t%s\n", name.c_str(), serial.c_str());
  }
  return exitCode;
}

int CommandContainers(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.Vel_TokenListContainer, "Vel_TokenListContainer")) return kExitFailure;
  LockedToken token(api, options.device);
  if (token.Handle() == 0) return kExitFailure;
  char name[vel::kContainerNameSize + 1] = {};
  int result = api.Vel_TokenListContainer(token.Handle(), 1, name, nullptr);
  while (result == vel::kTokenOk) {
    std::printf("%s\n", name);
    result = api.Vel_TokenListContainer(token.Handle(), 0, name, nullptr);
  }
  if (result != vel::kTokenEndOfList) {
    std::fprintf(stderr, "tokentool: the container directory cannot be read\n");
    return kExitFailure;
  }
  return kExitOk;
}

int CommandInfo(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.Vel_IsDefaultPin, "Vel_IsDefaultPin") ||
      !HasExport(api.Vel_IsOpenPage, "Vel_IsOpenPage") ||
      !HasExport(api.Vel_GetPinMaxTryTimes, "Vel_GetPinMaxTryTimes"))
    return kExitFailure;
  LockedToken token(api, options.device);
  if (token.Handle() == 0) return kExitFailure;
  const std::string serial = ReadSerial(api, token.Handle());
  if (serial.empty()) {
    std::fprintf(stderr, "tokentool: the serial number cannot be read\n");
    return kExitFailure;
  }
  const int retryLimit = api.Vel_GetPinMaxTryTimes(token.Handle());
  if (retryLimit == 0) {
    std::fprintf(stderr, "tokentool: the flags file cannot be read\n");
    return kExitFailure;
  }
  std::printf("device: %s\n", token.Name().c_str());
  std::printf("serial: %s\n", serial.c_str());
  std::printf("default PIN: %s\n", YesNo(api.Vel_IsDefaultPin(token.Handle())));
  std::printf("open page: %s\n", YesNo(api.Vel_IsOpenPage(token.Handle())));
  std::printf("PIN retry limit: %d\n", retryLimit);
  if (api.Velxe_GetPinTime != nullptr) {
    PrintTries("user PIN tries left", api.Velxe_GetPinTime(token.Handle(), vel::kKeyRefUserPin, 0));
    PrintTries("SO PIN tries left", api.Velxe_GetPinTime(token.Handle(), vel::kKeyRefSoPin, 0));
  }
  return kExitOk;
}

int CommandTries(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.Velxe_GetPinTime, "Velxe_GetPinTime")) return kExitFailure;
  LockedToken token(api, options.device);
  if (token.Handle() == 0) return kExitFailure;
  PrintTries("user PIN tries left", api.Velxe_GetPinTime(token.Handle(), vel::kKeyRefUserPin, 0));
  PrintTries("SO PIN tries left", api.Velxe_GetPinTime(token.Handle(), vel::kKeyRefSoPin, 0));
  return kExitOk;
}
}  // namespace tokentool
