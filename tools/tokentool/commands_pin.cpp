// PIN commands: verification and change of the user and SO PINs.
#include <cstdio>

#include "card/session.h"
#include "card/status.h"
#include "tools/tokentool/commands.h"
#include "tools/tokentool/pin_input.h"
#include "tools/tokentool/user_pin.h"

namespace tokentool {
namespace {

// What differs between the user PIN and the SO PIN, so that Verify and Change serve both. The
// module's functions are held as pointers to members of ModuleApi and are looked up in the loaded
// module when a command runs; the names beside them are for HasExport.
struct PinKind {
  int keyReference;
  const char* label;
  decltype(ModuleApi::Vel_ToKenVerifyUser) ModuleApi::*verify;
  const char* verifyName;
  decltype(ModuleApi::Vel_ToKenChangeUser) ModuleApi::*change;
  const char* changeName;
};

constexpr PinKind kUserPin = {vel::kKeyRefUserPin, "user PIN", &ModuleApi::Vel_ToKenVerifyUser,
                              "Vel_ToKenVerifyUser", &ModuleApi::Vel_ToKenChangeUser,
                              "Vel_ToKenChangeUser"};
constexpr PinKind kSoPin = {vel::kKeyRefSoPin, "SO PIN", &ModuleApi::Vel_ToKenVerifySo,
                            "Vel_ToKenVerifySo", &ModuleApi::Vel_ToKenChangeSo,
                            "Vel_ToKenChangeSo"};

// A blocked PIN is not tried again: that only costs the token's counter.
int CheckNotBlocked(const LockedToken& token, const PinKind& kind) {
  // Only a count of 0 stops the command; any other answer lets the attempt go ahead. Callers must
  // have checked that Velxe_GetPinTime is there, since it is called without a test.
  if (token.Api().Velxe_GetPinTime(token.Handle(), kind.keyReference, 0) == 0)
    return Fail(kExitPinBlocked, "the %s is blocked", kind.label);
  return kExitOk;
}

int Verify(const ModuleApi& api, const Options& options, const PinKind& kind) {
  const auto verify = api.*kind.verify;
  if (!HasExport(verify, kind.verifyName) || !HasExport(api.Velxe_GetPinTime, "Velxe_GetPinTime"))
    return kExitFailure;
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  // Comes before the PIN is read, so nobody is asked for a PIN that could not be tried.
  if (const int status = CheckNotBlocked(token, kind); status != kExitOk) return status;
  Pin pin;
  if (const int status = pin.Read(kind.label, options.pinStdin); status != kExitOk) return status;
  const int result = verify(token.Handle(), pin.Text(), pin.Length());
  // Runs whether or not the PIN was accepted, hence its place before the result is tested. The
  // export is optional: a module without it still verifies.
  if (kind.keyReference == vel::kKeyRefUserPin && api.ClearPinFromMem != nullptr)
    api.ClearPinFromMem(nullptr);
  if (result != vel::kTokenOk) return RefusedPin(token, kind.keyReference);
  std::printf("%s verified\n", kind.label);
  return kExitOk;
}

// The change's status word: 63Cx and 6983 name the PIN's state.
int ChangeRefused(const LockedToken& token, const PinKind& kind, int status) {
  // This test must come first, because these status words are positive too and would otherwise be
  // reported as a refused new PIN. 63C2, for example, means the current PIN was wrong and two
  // tries are left.
  if ((status & vel::kSwTriesLeftMask) == vel::kSwTriesLeftBase || status == vel::kSwPinBlocked)
    return RefusedPin(token, kind.keyReference);
  // Any other positive value is taken as the token's status word; zero or a negative value is
  // none, and gets the general message.
  if (status > 0)
    return token.Fail(kExitFailure, "the token refused the new PIN");
  return token.Fail(kExitFailure, "the PIN could not be changed");
}

int Change(const ModuleApi& api, const Options& options, const PinKind& kind) {
  const auto change = api.*kind.change;
  if (!HasExport(change, kind.changeName) || !HasExport(api.Velxe_GetPinTime, "Velxe_GetPinTime"))
    return kExitFailure;
  // Both PINs are read before the token is opened, unlike in Verify, so a failed entry or an
  // unsuitable new PIN ends the command without using up a try. The price is that a blocked PIN is
  // noticed only after both were entered.
  Pin oldPin;
  Pin newPin;
  if (const int status = oldPin.Read("current PIN", options.pinStdin); status != kExitOk)
    return status;
  const bool userPin = kind.keyReference == vel::kKeyRefUserPin;
  // With pinStdin the order of input matters: the current PIN is read first, then the new one.
  if (const int status = ReadNewPin(userPin, options.pinStdin, &newPin); status != kExitOk)
    return status;
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  if (const int status = CheckNotBlocked(token, kind); status != kExitOk) return status;
  const int status =
      change(token.Handle(), oldPin.Text(), oldPin.Length(), newPin.Text(), newPin.Length());
  if (status != vel::kTokenOk) return ChangeRefused(token, kind, status);
  std::printf("%s changed\n", kind.label);
  return kExitOk;
}
}  // namespace

// The four commands differ only in the PinKind they pass on; the exit code comes back unchanged.
int CommandVerifyUser(const ModuleApi& api, const Options& o) { return Verify(api, o, kUserPin); }
int CommandVerifySo(const ModuleApi& api, const Options& o) { return Verify(api, o, kSoPin); }
int CommandChangeUser(const ModuleApi& api, const Options& o) { return Change(api, o, kUserPin); }
int CommandChangeSo(const ModuleApi& api, const Options& o) { return Change(api, o, kSoPin); }
}  // namespace tokentool
