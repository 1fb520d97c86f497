// PIN commands: verification and change of the user and SO PINs, and the
// user-PIN verification that precedes a PIN-protected command.
#include <cstdio>

#include "tools/tokentool/commands.h"
#include "tools/tokentool/pin_input.h"

namespace tokentool {
namespace {
const char* PinLabel(bool securityOfficer) { return securityOfficer ? "SO PIN" : "user PIN"; }
}  // namespace

int CommandVerify(const ModuleApi& api, const Options& options, bool securityOfficer) {
  const auto verify = securityOfficer ? api.Vel_ToKenVerifySo : api.Vel_ToKenVerifyUser;
  if (!HasExport(verify, securityOfficer ? "Vel_ToKenVerifySo" : "Vel_ToKenVerifyUser"))
    return kExitFailure;
  Pin pin;
  if (!pin.Read(PinLabel(securityOfficer), options.pinStdin)) return kExitFailure;
  LockedToken token(api, options.device);
  if (token.Handle() == 0) return kExitFailure;
  if (verify(token.Handle(), pin.Text(), pin.Length()) != vel::kTokenOk) {
    std::fprintf(stderr, "tokentool: the %s was not accepted\n", PinLabel(securityOfficer));
    return kExitFailure;
  }
  std::printf("%s verified\n", PinLabel(securityOfficer));
  return kExitOk;
}

int CommandChange(const ModuleApi& api, const Options& options, bool securityOfficer) {
  const auto change = securityOfficer ? api.Vel_ToKenChangeSo : api.Vel_ToKenChangeUser;
  if (!HasExport(change, securityOfficer ? "Vel_ToKenChangeSo" : "Vel_ToKenChangeUser"))
    return kExitFailure;
  Pin oldPin;
  Pin newPin;
  if (!oldPin.Read("current PIN", options.pinStdin) || !newPin.Read("new PIN", options.pinStdin))
    return kExitFailure;
  if (!options.pinStdin) {
    Pin again;
    if (!again.Read("new PIN again", false)) return kExitFailure;
    if (!again.Equals(newPin)) {
      std::fprintf(stderr, "tokentool: the two new PINs differ\n");
      return kExitFailure;
    }
  }
  LockedToken token(api, options.device);
  if (token.Handle() == 0) return kExitFailure;
  const int status =
      change(token.Handle(), oldPin.Text(), oldPin.Length(), newPin.Text(), newPin.Length());
  if (status != vel::kTokenOk) {
    if (status > 0)
      std::fprintf(stderr, "tokentool: the token refused the change of the %s (status %04X)\n",
                   PinLabel(securityOfficer), static_cast<unsigned>(status));
    else
      std::fprintf(stderr, "tokentool: the %s could not be changed\n", PinLabel(securityOfficer));
    return kExitFailure;
  }
  std::printf("%s changed\n", PinLabel(securityOfficer));
  return kExitOk;
}

UserPinFirst::UserPinFirst(const ModuleApi& api, const Options& options, DeviceHandle handle)
    : api_(api) {
  if (!options.pinStdin) {
    ready_ = true;
    return;
  }
  if (!HasExport(api.Vel_ToKenVerifyUser, "Vel_ToKenVerifyUser")) return;
  Pin pin;
  if (!pin.Read("user PIN", true)) return;
  verified_ = api.Vel_ToKenVerifyUser(handle, pin.Text(), pin.Length()) == vel::kTokenOk;
  if (!verified_) std::fprintf(stderr, "tokentool: the user PIN was not accepted\n");
  ready_ = verified_;
}

UserPinFirst::~UserPinFirst() {
  if (verified_ && api_.ClearPinFromMem != nullptr) api_.ClearPinFromMem(nullptr);
}
}  // namespace tokentool
