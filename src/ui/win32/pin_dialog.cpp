// The PIN entry dialog: transaction lines above a PIN field whose typed
// characters are captured into a module buffer while the field shows asterisks.
#include <windows.h>
#include <imm.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "platform/ui.h"
#include "platform/win32/module_instance.h"
#include "support/wipe.h"
#include "ui/messages.h"
#include "ui/pin_rules.h"
#include "ui/resource_ids.h"
#include "ui/win32/dialog_support.h"

namespace vel {
namespace {
// Asks for a PIN in a modal dialog and hands it to the caller. EnterPin fills the shared pinState
// and runs the dialog; InitPinDialog lays it out and puts PinEditProc in front of the edit
// control, where each accepted character goes into the capture and an asterisk goes on to the
// control. OK judges the capture, not the field's text, so the two must stay equally long: code
// that changes one has to change the other. The capture is copied out after the dialog has ended
// and is then wiped.
constexpr int kMaxShownLines = 5;
constexpr int kLineLength = 256;
constexpr int kCaptionSize = 256;  // as the message table's text buffer

constexpr int kBaseHeight = 141;
constexpr int kLinePitch = 30;
constexpr int kLineTop = 16;
constexpr int kLineLeft = 8;
constexpr int kLineHeight = 25;
constexpr int kGroupPadding = 19;
constexpr int kFormatTopInset = 5;
constexpr int kGroupLeft = 8;
constexpr int kPinGroupHeight = 105;
constexpr int kRowOffset = 24;
constexpr int kButtonRowOffset = 64;
constexpr int kPromptHeight = 25;
constexpr int kFieldWidth = 100;
constexpr int kFieldHeight = 20;
constexpr int kButtonWidth = 83;
constexpr int kButtonHeight = 22;
constexpr int kEnglish = 3;

// Pixel layout that differs between English and the Chinese languages.
struct PinLayout {
  int dialogWidth;
  int groupWidth;
  int promptX;
  int promptWidth;
  int fieldX;
  int okX;
  int cancelX;
};
constexpr PinLayout kEnglishLayout{310, 290, 14, 175, 183, 47, 179};
constexpr PinLayout kChineseLayout{290, 270, 24, 125, 158, 37, 169};

// One dialog at a time per process.
struct PinDialogState {
  // Borrowed from the caller of EnterPin and reset to null when that call ends; null means a
  // dialog without transaction lines.
  const TransactionInfo* info;
  char capture[kPinCaptureSize];
  HWND lineWindows[kMaxShownLines];
  // The edit control's own procedure, to which PinEditProc forwards whatever it does not swallow.
  WNDPROC previousEditProc;
};
PinDialogState pinState{};

int CapturedLength() { return static_cast<int>(strnlen(pinState.capture, kPinEntryMaxLength)); }

void ClearCapture() { SecureWipe(pinState.capture, sizeof pinState.capture); }

void DestroyLineWindows() {
  for (HWND& line : pinState.lineWindows) {
    if (line != nullptr) DestroyWindow(line);
    line = nullptr;
  }
}

int ShownLineCount(const TransactionInfo& info) {
  // Keeps the count within lineWindows: 64 lines show the first 5, and a negative count shows
  // none.
  return std::clamp(info.Count, 0, kMaxShownLines);
}

void CreateLineWindows(HWND group, const TransactionInfo& info, int count) {
  RECT groupClient{};
  GetClientRect(group, &groupClient);
  const int width = groupClient.right - groupClient.left - 2 * kLineLeft;
  const WPARAM font = SendMessageW(group, WM_GETFONT, 0, 0);
  for (int i = 0; i < count; ++i) {
    // The lines come from hashed data: never trust their terminator.
    wchar_t text[kLineLength];
    static_assert(sizeof text == sizeof info.Lines[i]);
    std::memcpy(text, info.Lines[i], sizeof text);
    text[kLineLength - 1] = L'\0';
    HWND line = CreateWindowExW(
        WS_EX_STATICEDGE | WS_EX_TOPMOST, L"EDIT", nullptr,
        WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOHSCROLL | ES_READONLY, kLineLeft,
        kLineTop + kLinePitch * i, width, kLineHeight, group, nullptr, ModuleInstance(), nullptr);
    // Stored even when creation failed; DestroyLineWindows skips null handles.
    pinState.lineWindows[i] = line;
    if (line == nullptr) continue;
    SendMessageW(line, WM_SETFONT, font, FALSE);
    RECT format{};
    GetClientRect(line, &format);
    format.top += kFormatTopInset;
    SendMessageW(line, EM_SETRECT, 0, reinterpret_cast<LPARAM>(&format));
    SetWindowTextW(line, text);
    UpdateWindow(line);
  }
}

void PlaceControl(HWND dialog, int id, int x, int y, int width, int height) {
  MoveWindow(GetDlgItem(dialog, id), x, y, width, height, TRUE);
}

LRESULT CALLBACK PinEditProc(HWND field, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN: {
      // VK_LEFT to VK_DOWN covers the four arrow keys. The capture grows and shrinks only at its
      // end, so the caret must not move into the middle of the asterisks.
      const bool caretKey = (wParam >= VK_LEFT && wParam <= VK_DOWN) || wParam == VK_DELETE;
      // GetKeyState returns a negative value while the key is held down.
      const bool clipboardKey = GetKeyState(VK_CONTROL) < 0 && (wParam == 'C' || wParam == 'V');
      if (caretKey || clipboardKey) return 0;
      break;
    }
    case WM_CHAR: {
      // A start of -1 removes any selection, so that the next asterisk is added and does not
      // replace selected ones.
      SendMessageW(field, EM_SETSEL, static_cast<WPARAM>(-1), 0);
      const int captured = CapturedLength();
      if (wParam == VK_BACK) {
        // Redraw the asterisks of the capture so that the control's own
        // backspace removes exactly one of them, at the end.
        wchar_t stars[kPinEntryMaxLength + 1]{};
        std::wmemset(stars, L'*', captured);
        SetWindowTextW(field, stars);
        SecureWipe(stars, sizeof stars);
        SendMessageW(field, EM_SETSEL, captured, captured);
        // The capture loses its last character here and the control its last asterisk after the
        // break. With 4 captured, the field is set to 4 asterisks, the capture drops to 3, and the
        // control's backspace then leaves 3.
        if (captured > 0) pinState.capture[captured - 1] = '\0';
        break;
      }
      // Beyond 15 characters, and characters a PIN cannot hold, nothing happens.
      if (!CapturePinCharacter(pinState.capture, static_cast<unsigned>(wParam))) return 0;
      // The control receives an asterisk in place of the character, so its window text does not
      // hold the PIN.
      return CallWindowProcW(pinState.previousEditProc, field, WM_CHAR, L'*', lParam);
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      // Only the focus is taken; the control does not see the click, which would otherwise place
      // the caret or start a selection.
      SetFocus(field);
      return 0;
    // The clipboard never reaches the field by any road (the context menu,
    // Shift+Insert): pasted text would show without being captured.
    case WM_PASTE:
    case WM_CUT:
    case WM_COPY:
    case WM_CLEAR:
    case WM_CONTEXTMENU:
      return 0;
    default:
      break;
  }
  return CallWindowProcW(pinState.previousEditProc, field, message, wParam, lParam);
}

void InitPinDialog(HWND dialog) {
  const PinLayout& layout = UiLanguage == kEnglish ? kEnglishLayout : kChineseLayout;
  HWND field = GetDlgItem(dialog, IDC_PIN_FIELD);
  HWND ok = GetDlgItem(dialog, IDOK);
  HWND group = GetDlgItem(dialog, IDC_TRANSACTION_GROUP);

  SetWindowTextW(dialog, LoadUiText(kMsgPinTitle));
  int groupHeight = 0;
  if (pinState.info != nullptr) {
    const int count = ShownLineCount(*pinState.info);
    // Three lines give 30 * 3 + 19 = 109 pixels and a dialog 109 + 141 = 250 high; no lines give
    // 0, so the PIN group moves to the top.
    groupHeight = count > 0 ? kLinePitch * count + kGroupPadding : 0;
    CenterWindowAt(dialog, layout.dialogWidth, groupHeight + kBaseHeight);
    SetWindowTextW(group, LoadUiText(kMsgTransactions));
    MoveWindow(group, kGroupLeft, 0, layout.groupWidth, groupHeight, TRUE);
    // Needs the group at its final size, because the line width is taken from its client area.
    CreateLineWindows(group, *pinState.info, count);
  } else {
    ShowWindow(group, SW_HIDE);
    CenterWindowAt(dialog, layout.dialogWidth, kBaseHeight);
  }

  SetDlgItemTextW(dialog, IDC_PIN_PROMPT, LoadUiText(kMsgEnterPin));
  SetDlgItemTextW(dialog, IDOK, LoadUiText(kMsgOk));
  SetDlgItemTextW(dialog, IDCANCEL, LoadUiText(kMsgCancel));
  // Both rows hang below the transaction group: with a group height of 109 the field sits at 133
  // and the buttons at 173.
  const int row = groupHeight + kRowOffset;
  const int buttonRow = groupHeight + kButtonRowOffset;
  PlaceControl(dialog, IDC_PIN_GROUP, kGroupLeft, groupHeight, layout.groupWidth, kPinGroupHeight);
  PlaceControl(dialog, IDC_PIN_PROMPT, layout.promptX, row, layout.promptWidth, kPromptHeight);
  PlaceControl(dialog, IDC_PIN_FIELD, layout.fieldX, row, kFieldWidth, kFieldHeight);
  PlaceControl(dialog, IDOK, layout.okX, buttonRow, kButtonWidth, kButtonHeight);
  PlaceControl(dialog, IDCANCEL, layout.cancelX, buttonRow, kButtonWidth, kButtonHeight);

  // No input method: composed text would bypass the capture.
  if (HIMC context = ImmGetContext(field); context != nullptr) {
    ImmAssociateContext(field, nullptr);
    // ImmGetContext must be paired with a release, even though the context is no longer associated
    // with the field.
    ImmReleaseContext(field, context);
  }
  SetFocus(field);
  // The same limit as the capture's, so that the field cannot hold more asterisks than there are
  // captured characters.
  SendMessageW(field, EM_LIMITTEXT, kPinEntryMaxLength, 0);
  // Outside the console session no PIN can be typed or confirmed; the dialog can still be
  // cancelled, and EnterPin then returns 0.
  if (IsOutsideConsoleSession() == 1) {
    EnableWindow(field, FALSE);
    EnableWindow(ok, FALSE);
  }
  // From here on the field's messages reach PinEditProc first. The returned procedure has to be
  // kept, as it does the actual editing and drawing.
  pinState.previousEditProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(field, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PinEditProc)));

  SetFocus(dialog);
  SendMessageW(field, WM_SETFOCUS, 0, 0);
  CenterWindow(dialog);
  SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0,
               SWP_NOSIZE | SWP_NOMOVE | SWP_FRAMECHANGED | SWP_NOOWNERZORDER |
                   SWP_NOSENDCHANGING);
  SetForegroundWindow(dialog);
}

void FollowFieldText(HWND dialog) {
  char shown[kPinEntryMaxLength + 1]{};
  const int length = GetDlgItemTextA(dialog, IDC_PIN_FIELD, shown, sizeof shown);
  SecureWipe(shown, sizeof shown);
  // One character is enough to enable OK; the minimum length is checked when it is pressed.
  EnableWindow(GetDlgItem(dialog, IDOK), length > 0);
}

void RefuseShortPin(HWND dialog) {
  // The message table has one shared buffer: keep the caption apart.
  wchar_t caption[kCaptionSize];
  std::wcsncpy(caption, LoadUiText(kMsgPrompt), kCaptionSize - 1);
  caption[kCaptionSize - 1] = L'\0';
  ShowMessage(dialog, caption, LoadUiText(kMsgPinLength), MessageButtons::Ok, MessageIcon::None);

  HWND field = GetDlgItem(dialog, IDC_PIN_FIELD);
  SetFocus(dialog);
  SendMessageW(field, WM_SETFOCUS, 0, 0);
  SendMessageW(field, EM_SETSEL, 0, -1);
  SetWindowTextW(field, L"");
  // Emptied together with the field: characters left here would become the start of the next PIN
  // typed.
  ClearCapture();
}

INT_PTR CALLBACK PinDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      InitPinDialog(dialog);
      return FALSE;  // focus set explicitly
    case WM_PAINT: {
      PAINTSTRUCT paint;
      // The empty pair validates the update region. TRUE ends the handling of the message, so
      // without the pair Windows would keep sending WM_PAINT.
      BeginPaint(dialog, &paint);
      EndPaint(dialog, &paint);
      return TRUE;
    }
    case WM_COMMAND:
      // The notification code in the high word is not looked at, so every notification from the
      // field refreshes the OK button.
      switch (LOWORD(wParam)) {
        case IDC_PIN_FIELD:
          FollowFieldText(dialog);
          return TRUE;
        case IDOK: {
          const int length = CapturedLength();
          // From 6 to 15 characters the dialog ends with 1; with 5 it stays open and the user
          // starts over.
          if (PinLengthAllowed(length)) {
            DestroyLineWindows();
            EndDialog(dialog, 1);
          } else {
            RefuseShortPin(dialog);
          }
          return TRUE;
        }
        case IDCANCEL:
          DestroyLineWindows();
          EndDialog(dialog, 0);
          return TRUE;
        default:
          return FALSE;
      }
    default:
      return FALSE;
  }
}

// Clears the capture on every way out of EnterPin. The line windows are gone
// with the dialog; only their handles are forgotten.
struct CaptureWipe {
  ~CaptureWipe() {
    ClearCapture();
    for (HWND& line : pinState.lineWindows) line = nullptr;
    pinState.info = nullptr;
    pinState.previousEditProc = nullptr;
  }
};
}  // namespace

int EnterPin(const TransactionInfo* info, char* pin) {
  // Declared first, so its destructor runs on each return below, and only after the PIN has been
  // copied out.
  CaptureWipe wipeOnExit;
  pinState.info = info;
  ClearCapture();
  const INT_PTR ended = DialogBoxParamW(ModuleInstance(), MAKEINTRESOURCEW(IDD_PIN_DIALOG),
                                        nullptr, &PinDialogProc, 0);
  // DialogBoxParamW gives -1 when the dialog could not be run, which keeps that case apart from
  // the 0 of a cancelled one. RunWithPin accepts only 1.
  if (ended == -1) return -1;
  if (ended != 1) return 0;
  const int length = CapturedLength();
  if (length == 0) return 0;
  // No terminator is written: the caller's buffer must be zeroed beforehand and have room for 15
  // characters and a terminator.
  std::memcpy(pin, pinState.capture, length);
  return 1;
}
}  // namespace vel
