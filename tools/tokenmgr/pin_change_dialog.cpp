// The PIN change dialog's procedure.
#include "tools/tokenmgr/pin_change_dialog.h"

#include <cstring>
#include <string_view>

#include "support/wipe.h"
#include "tools/tokenmgr/message_box.h"
#include "tools/tokenmgr/pin_field.h"
#include "tools/tokenmgr/resource_ids.h"
#include "tools/tokenmgr/texts.h"

namespace tokenmgr {
namespace {
constexpr int kFields[] = {IDC_CURRENT_PIN, IDC_NEW_PIN, IDC_AGAIN_PIN};

struct DialogState {
  const PinChangeSetup* setup;
  bool busy = false;       // a change is on the module's thread
  bool telling = false;    // a message box of the dialog is open
  bool tokenGone = false;  // the token left while the dialog could not say so
};

DialogState* StateOf(HWND dialog) {
  return reinterpret_cast<DialogState*>(GetWindowLongPtrW(dialog, DWLP_USER));
}

HWND Field(HWND dialog, int id) { return GetDlgItem(dialog, id); }

void EnableOk(HWND dialog) {
  bool filled = true;
  for (const int id : kFields) filled = filled && PinFieldLength(Field(dialog, id)) > 0;
  EnableWindow(GetDlgItem(dialog, IDOK), filled && !StateOf(dialog)->busy);
}

void SetBusy(HWND dialog, bool busy) {
  StateOf(dialog)->busy = busy;
  for (const int id : kFields) EnableWindow(Field(dialog, id), !busy);
  EnableWindow(GetDlgItem(dialog, IDCANCEL), !busy);
  EnableOk(dialog);
}

void ShowTries(HWND dialog, int tries, int retryLimit) {
  SetDlgItemTextW(dialog, IDC_PIN_TRIES, TriesText(tries, retryLimit).c_str());
}

// Empties the fields from the first one and puts the caret there.
void ClearFrom(HWND dialog, int first) {
  bool clearing = false;
  for (const int id : kFields) {
    clearing = clearing || id == first;
    if (clearing) ClearPinField(Field(dialog, id));
  }
  SetFocus(Field(dialog, first));
  EnableOk(dialog);
}

void Init(HWND dialog, const PinChangeSetup& setup) {
  const bool user = setup.kind == PinKind::kUser;
  SetWindowTextW(dialog, Text(user ? kTextChangeUserTitle : kTextChangeSoTitle).c_str());
  SetDlgItemTextW(dialog, IDC_PIN_TOKEN, FormatText(kTextTokenLabel, setup.serial.c_str()).c_str());
  SetDlgItemTextW(dialog, IDC_CURRENT_LABEL, Text(kTextCurrentPin).c_str());
  SetDlgItemTextW(dialog, IDC_NEW_LABEL, Text(kTextNewPin).c_str());
  SetDlgItemTextW(dialog, IDC_AGAIN_LABEL, Text(kTextNewPinAgain).c_str());
  SetDlgItemTextW(dialog, IDC_PIN_HINT, Text(kTextPinHint).c_str());
  SetDlgItemTextW(dialog, IDOK, Text(kTextOk).c_str());
  SetDlgItemTextW(dialog, IDCANCEL, Text(kTextCancel).c_str());
  ShowTries(dialog, user ? setup.facts.userTries : setup.facts.soTries,
            user ? setup.facts.retryLimit : 0);
  for (const int id : kFields) MakePinField(Field(dialog, id));
  EnableOk(dialog);
  SetFocus(Field(dialog, IDC_CURRENT_PIN));
  *setup.openDialog = dialog;
}

// A message box over the dialog; the token's leaving meanwhile waits.
void Tell(HWND dialog, const std::wstring& text, UINT icon) {
  DialogState& state = *StateOf(dialog);
  state.telling = true;
  ShowMessage(dialog, text, icon);
  state.telling = false;
}

// Says why and ends the dialog; the main window no longer reports to it.
void Finish(HWND dialog, PinDialogResult result, const std::wstring& text, UINT icon) {
  *StateOf(dialog)->setup->openDialog = nullptr;
  if (!text.empty()) Tell(dialog, text, icon);
  EndDialog(dialog, static_cast<INT_PTR>(result));
}

void TokenGone(HWND dialog) {
  DialogState& state = *StateOf(dialog);
  // A change under way tells its own end; an open message box first closes.
  state.tokenGone = state.busy || state.telling;
  if (!state.tokenGone)
    Finish(dialog, PinDialogResult::kRemoved, Text(kTextRemoved), MB_ICONWARNING);
}

std::string_view View(const char (&pin)[vel::kPinCaptureSize]) {
  return std::string_view(pin, strnlen(pin, vel::kPinEntryMaxLength));
}

// Checks what was typed and hands the change to the module's thread.
void Submit(HWND dialog) {
  DialogState& state = *StateOf(dialog);
  if (state.busy) return;
  auto request = std::make_unique<PinChangeRequest>();
  request->name = state.setup->name;
  request->kind = state.setup->kind;
  request->replyTo = dialog;
  char again[vel::kPinCaptureSize];
  CopyPinField(Field(dialog, IDC_CURRENT_PIN), request->current);
  CopyPinField(Field(dialog, IDC_NEW_PIN), request->fresh);
  CopyPinField(Field(dialog, IDC_AGAIN_PIN), again);
  const PinEntryProblem problem =
      CheckPinEntry(View(request->current), View(request->fresh), View(again));
  vel::SecureWipe(again, sizeof again);
  if (problem != PinEntryProblem::kNone) {
    request.reset();
    Tell(dialog, PinEntryProblemText(problem), MB_ICONWARNING);
    if (state.tokenGone)
      TokenGone(dialog);
    else
      ClearFrom(dialog, problem == PinEntryProblem::kCurrentLength ? IDC_CURRENT_PIN : IDC_NEW_PIN);
    return;
  }
  SetBusy(dialog, true);
  SetDlgItemTextW(dialog, IDC_PIN_TRIES, Text(kTextChanging).c_str());
  state.setup->worker->ChangePin(std::move(request));
}

void Judged(HWND dialog, const ChangeVerdict& verdict) {
  const PinChangeSetup& setup = *StateOf(dialog)->setup;
  SetBusy(dialog, false);
  const std::wstring text = ChangeVerdictText(verdict, setup.contact);
  switch (verdict.outcome) {
    case ChangeOutcome::kChanged:
      Finish(dialog, PinDialogResult::kChanged, text, MB_ICONINFORMATION);
      return;
    case ChangeOutcome::kBlocked:
      Finish(dialog, PinDialogResult::kBlocked, text, MB_ICONERROR);
      return;
    case ChangeOutcome::kRemoved:
      Finish(dialog, PinDialogResult::kRemoved, text, MB_ICONWARNING);
      return;
    case ChangeOutcome::kWrongPin:
      ShowTries(dialog, verdict.triesLeft,
                setup.kind == PinKind::kUser ? setup.facts.retryLimit : 0);
      Tell(dialog, text, MB_ICONWARNING);
      break;
    case ChangeOutcome::kFailed:
      SetDlgItemTextW(dialog, IDC_PIN_TRIES, L"");
      Tell(dialog, text, MB_ICONERROR);
      break;
  }
  if (StateOf(dialog)->tokenGone) {
    TokenGone(dialog);
    return;
  }
  ClearFrom(dialog, IDC_CURRENT_PIN);
}

INT_PTR CALLBACK PinDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      auto* state = reinterpret_cast<DialogState*>(lParam);
      SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(state));
      Init(dialog, *state->setup);
      return FALSE;  // the focus is set
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDOK:
          Submit(dialog);
          return TRUE;
        case IDCANCEL:
          if (!StateOf(dialog)->busy) Finish(dialog, PinDialogResult::kCancelled, L"", 0);
          return TRUE;
        case IDC_CURRENT_PIN:
        case IDC_NEW_PIN:
        case IDC_AGAIN_PIN:
          if (HIWORD(wParam) == EN_CHANGE) EnableOk(dialog);
          return TRUE;
        default:
          return FALSE;
      }
    case kWorkerPinChanged:
      Judged(dialog, *TakeReply<ChangeVerdict>(lParam));
      return TRUE;
    case kPinDialogTokenGone:
      TokenGone(dialog);
      return TRUE;
    case WM_SETCURSOR:
      if (StateOf(dialog) == nullptr || !StateOf(dialog)->busy) return FALSE;
      SetCursor(LoadCursorW(nullptr, IDC_WAIT));
      SetWindowLongPtrW(dialog, DWLP_MSGRESULT, TRUE);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

PinDialogResult RunPinChangeDialog(HWND owner, const PinChangeSetup& setup) {
  DialogState state{&setup};
  const INT_PTR result =
      DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_PIN_CHANGE), owner,
                      &PinDialogProc, reinterpret_cast<LPARAM>(&state));
  *setup.openDialog = nullptr;
  return result <= 0 ? PinDialogResult::kCancelled : static_cast<PinDialogResult>(result);
}
}  // namespace tokenmgr
