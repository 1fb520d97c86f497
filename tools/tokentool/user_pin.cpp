// User-PIN verification before a protected command, and the judgement of a
// failed one.
#include "tools/tokentool/user_pin.h"

#include <windows.h>

#include "card/session.h"
#include "tools/tokentool/pin_input.h"

namespace tokentool {
namespace {

// The module's dialogs run on this thread; the hooks see the commands sent or
// posted to them, so a Cancel in the PIN dialog can be told from a refusal by
// the token.
HHOOK sentHook = nullptr;
HHOOK postedHook = nullptr;
// Cleared by BeginWatch and left alone by EndWatch, so that Failed can still read it after the
// call has returned.
bool cancelSeen = false;

void Watch(UINT message, WPARAM wParam) {
  // The low word holds the control's identifier. Esc in a standard dialog arrives as IDCANCEL too,
  // so it counts like a click on Cancel.
  if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) cancelSeen = true;
}

LRESULT CALLBACK WatchSent(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    const CWPSTRUCT* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    Watch(sent->message, sent->wParam);
  }
  return CallNextHookEx(sentHook, code, wParam, lParam);
}

LRESULT CALLBACK WatchPosted(int code, WPARAM wParam, LPARAM lParam) {
  // A message that is merely peeked at stays in the queue and would pass here again; only its
  // removal counts.
  if (code == HC_ACTION && wParam == PM_REMOVE) {
    const MSG* posted = reinterpret_cast<const MSG*>(lParam);
    Watch(posted->message, posted->wParam);
  }
  return CallNextHookEx(postedHook, code, wParam, lParam);
}

INT_PTR CALLBACK IgnoreMessages(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// A dialog the tool cannot show means the module's cannot show either.
bool CanShowDialogs() {
  // The three zero words must directly follow the header, where the dialog manager reads them as
  // no menu, the default class and an empty title. Without WS_VISIBLE the one-unit window never
  // appears.
  struct {
    DLGTEMPLATE header;
    WORD menu, windowClass, title;
  } dialog = {{WS_POPUP, 0, 0, 0, 0, 1, 1}, 0, 0, 0};
  HWND window = CreateDialogIndirectW(GetModuleHandleW(nullptr), &dialog.header, nullptr,
                                      IgnoreMessages);
  if (window == nullptr) return false;
  DestroyWindow(window);
  return true;
}

int Tries(const LockedToken& token) {
  return token.Api().Velxe_GetPinTime(token.Handle(), vel::kKeyRefUserPin, 0);
}
}  // namespace

int RefusedPin(const LockedToken& token, int keyReference) {
  const char* label = keyReference == vel::kKeyRefSoPin ? "SO PIN" : "user PIN";
  if (!token.Present())
    return Fail(kExitNoToken, "the token \"%s\" was removed", token.Name().c_str());
  const int tries = token.Api().Velxe_GetPinTime(token.Handle(), keyReference, 0);
  if (tries == 0) return Fail(kExitPinBlocked, "the %s is blocked", label);
  // 255 is a marker and not a number of tries, so it must be caught before the message below
  // prints it as one.
  if (tries == kNoTryCount)
    return Fail(kExitFailure, "the %s was not accepted (the token gives no try count)", label);
  return Fail(kExitWrongPin, "wrong %s, %d tries left", label, tries);
}

UserPin::UserPin(const LockedToken& token, const Options& options)
    : token_(token), fromDialog_(!options.pinStdin) {
  const ModuleApi& api = token.Api();
  if (!HasExport(api.Velxe_GetPinTime, "Velxe_GetPinTime") ||
      !HasExport(api.Vel_ToKenVerifyUser, "Vel_ToKenVerifyUser"))
    return;
  // Kept as the baseline for Failed, which recognises a wrong PIN in the dialog by a lower count
  // afterwards.
  triesBefore_ = Tries(token);
  if (triesBefore_ == 0) {
    status_ = Fail(kExitPinBlocked, "the user PIN is blocked");
    return;
  }
  if (fromDialog_) {
    status_ = CanShowDialogs()
                  ? kExitOk
                  : Fail(kExitFailure, "no display for the PIN dialog; use --pin-stdin");
    return;
  }
  Pin pin;
  // Read sets status_ to kExitOk, and a refusal replaces it below. The PIN is wiped when this
  // constructor returns.
  if ((status_ = pin.Read("user PIN", true)) != kExitOk) return;
  if (api.Vel_ToKenVerifyUser(token.Handle(), pin.Text(), pin.Length()) != vel::kTokenOk)
    status_ = RefusedPin(token, vel::kKeyRefUserPin);
}

UserPin::~UserPin() {
  // The destructor also runs when the constructor gave up early, and this export is not among
  // those checked there, so it is tested here.
  if (token_.Api().ClearPinFromMem != nullptr) token_.Api().ClearPinFromMem(nullptr);
}

void UserPin::BeginWatch() {
  cancelSeen = false;
  if (!fromDialog_) return;
  // The hooks cover the calling thread only, so the protected call has to show its dialog on the
  // thread that called Run.
  sentHook = SetWindowsHookExW(WH_CALLWNDPROC, WatchSent, nullptr, GetCurrentThreadId());
  postedHook = SetWindowsHookExW(WH_GETMESSAGE, WatchPosted, nullptr, GetCurrentThreadId());
}

void UserPin::EndWatch() {
  // A hook that was never set is null and skipped, as after --pin-stdin.
  for (HHOOK* hook : {&sentHook, &postedHook}) {
    if (*hook != nullptr) UnhookWindowsHookEx(*hook);
    *hook = nullptr;
  }
}

int UserPin::Failed(const char* what) const {
  if (!token_.Present())
    return Fail(kExitNoToken, "the token \"%s\" was removed", token_.Name().c_str());
  const int tries = Tries(token_);
  if (tries == 0) return Fail(kExitPinBlocked, "the user PIN is blocked");
  // This comes before the cancel test: with 5 tries before, one wrong entry and then Cancel leave
  // 4, which is reported as a wrong PIN.
  if (fromDialog_ && tries != kNoTryCount && tries < triesBefore_)
    return Fail(kExitWrongPin, "wrong user PIN, %d tries left", tries);
  if (fromDialog_ && cancelSeen) return Fail(kExitCancelled, "the PIN dialog was cancelled");
  return Fail(kExitFailure, "%s", what);
}
}  // namespace tokentool
