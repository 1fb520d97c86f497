// The PIN entry dialog: transaction lines above a PIN field whose typed
// characters are captured into a module buffer while the field shows asterisks.
// Every line is shown whole; when they need more than five rows they scroll,
// and OK waits until the user has scrolled to the last one.
#include <windows.h>
#include <imm.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "platform/ui.h"
#include "platform/win32/module_instance.h"
#include "support/wipe.h"
#include "ui/messages.h"
#include "ui/pin_rules.h"
#include "ui/resource_ids.h"
#include "ui/win32/dialog_support.h"
#include "ui/win32/transaction_area.h"

namespace vel {
namespace {
constexpr int kMaxLines = std::extent_v<decltype(TransactionInfo::Lines)>;
constexpr int kCaptionSize = 256;  // as the message table's text buffer

constexpr int kBaseHeight = 141;
constexpr int kGroupPadding = 19;  // above and below the lines
constexpr int kGroupLeft = 8;
constexpr int kCountInset = 8;   // from the group box's right edge
constexpr int kCountPadding = 3;  // each side of the count's text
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
  const TransactionInfo* info;
  char capture[kPinCaptureSize];
  HWND area;  // the transaction lines
  // The edit control's own procedure, to which PinEditProc forwards whatever it does not swallow.
  WNDPROC previousEditProc;
};
PinDialogState pinState{};

int CapturedLength() { return static_cast<int>(strnlen(pinState.capture, kPinEntryMaxLength)); }

void ClearCapture() { SecureWipe(pinState.capture, sizeof pinState.capture); }

void DestroyLineWindows() {
  if (pinState.area != nullptr) DestroyWindow(pinState.area);
  pinState.area = nullptr;
}

int ShownLineCount(const TransactionInfo& info) { return std::clamp(info.Count, 0, kMaxLines); }

bool LinesScrolledToEnd() {
  return pinState.area == nullptr || TransactionAreaScrolledToEnd(pinState.area);
}

SIZE TextSize(HWND window, HFONT font, const wchar_t* text) {
  HDC dc = GetDC(window);
  HGDIOBJ previous = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, text, static_cast<int>(std::wcslen(text)), &size);
  SelectObject(dc, previous);
  ReleaseDC(window, dc);
  return size;
}

// The number of lines of a scrolling area, at the right end of the group
// box's top edge as a second caption.
bool ShowLineCount(HWND dialog, int count, const PinLayout& layout, HFONT font) {
  wchar_t text[kCaptionSize];
  if (count == 1) {
    std::wcsncpy(text, LoadUiText(kMsgOneLine), kCaptionSize - 1);
    text[kCaptionSize - 1] = L'\0';
  } else if (std::swprintf(text, kCaptionSize, LoadUiText(kMsgLineCount), count) < 0) {
    return false;
  }
  const SIZE size = TextSize(dialog, font, text);
  const int width = size.cx + 2 * kCountPadding;
  HWND label = CreateWindowExW(0, L"STATIC", text, WS_CHILD | WS_VISIBLE | SS_CENTER | SS_NOPREFIX,
                               kGroupLeft + layout.groupWidth - kCountInset - width, 0, width,
                               size.cy, dialog,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_TRANSACTION_COUNT)),
                               ModuleInstance(), nullptr);
  if (label == nullptr) return false;
  SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return true;
}

// Creates the transaction area inside group box 1014 and gives the group's
// height (0 without lines); false when the lines cannot be shown.
bool ShowTransactionLines(HWND dialog, const PinLayout& layout, int* groupHeight) {
  *groupHeight = 0;
  const int count = ShownLineCount(*pinState.info);
  if (count == 0) return true;
  HWND group = GetDlgItem(dialog, IDC_TRANSACTION_GROUP);
  const HFONT font = reinterpret_cast<HFONT>(SendMessageW(group, WM_GETFONT, 0, 0));
  HWND area = CreateTransactionArea(dialog, IDC_TRANSACTION_LINES, kGroupLeft + kLineLeft,
                                    kLineTop, layout.groupWidth - 2 * kLineLeft, *pinState.info,
                                    count, font);
  pinState.area = area;
  if (area == nullptr) return false;
  // In the tab order after Cancel, and above the group box.
  SetWindowPos(area, GetDlgItem(dialog, IDCANCEL), 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  *groupHeight = TransactionAreaHeight(area) + kGroupPadding;
  return !TransactionAreaScrolls(area) || ShowLineCount(dialog, count, layout, font);
}

void PlaceControl(HWND dialog, int id, int x, int y, int width, int height) {
  MoveWindow(GetDlgItem(dialog, id), x, y, width, height, TRUE);
}

LRESULT CALLBACK PinEditProc(HWND field, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN: {
      const bool caretKey = (wParam >= VK_LEFT && wParam <= VK_DOWN) || wParam == VK_DELETE;
      const bool clipboardKey = GetKeyState(VK_CONTROL) < 0 && (wParam == 'C' || wParam == 'V');
      if (caretKey || clipboardKey) return 0;
      break;
    }
    case WM_CHAR: {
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
        if (captured > 0) pinState.capture[captured - 1] = '\0';
        break;
      }
      // Beyond 15 characters, and characters a PIN cannot hold, nothing happens.
      if (!CapturePinCharacter(pinState.capture, static_cast<unsigned>(wParam))) return 0;
      return CallWindowProcW(pinState.previousEditProc, field, WM_CHAR, L'*', lParam);
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
      SetFocus(field);
      return 0;
    // The field has nothing to scroll: its wheel scrolls the transaction lines.
    case WM_MOUSEWHEEL:
      return SendMessageW(GetParent(field), message, wParam, lParam);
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

// False when the transaction lines cannot be shown: the dialog then ends.
bool InitPinDialog(HWND dialog) {
  const PinLayout& layout = UiLanguage == kEnglish ? kEnglishLayout : kChineseLayout;
  HWND field = GetDlgItem(dialog, IDC_PIN_FIELD);
  HWND ok = GetDlgItem(dialog, IDOK);
  HWND group = GetDlgItem(dialog, IDC_TRANSACTION_GROUP);

  SetWindowTextW(dialog, LoadUiText(kMsgPinTitle));
  int groupHeight = 0;
  if (pinState.info != nullptr) {
    if (!ShowTransactionLines(dialog, layout, &groupHeight)) return false;
    CenterWindowAt(dialog, layout.dialogWidth, groupHeight + kBaseHeight);
    SetWindowTextW(group, LoadUiText(kMsgTransactions));
    MoveWindow(group, kGroupLeft, 0, layout.groupWidth, groupHeight, TRUE);
  } else {
    ShowWindow(group, SW_HIDE);
    CenterWindowAt(dialog, layout.dialogWidth, kBaseHeight);
  }

  SetDlgItemTextW(dialog, IDC_PIN_PROMPT, LoadUiText(kMsgEnterPin));
  SetDlgItemTextW(dialog, IDOK, LoadUiText(kMsgOk));
  SetDlgItemTextW(dialog, IDCANCEL, LoadUiText(kMsgCancel));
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
    ImmReleaseContext(field, context);
  }
  SetFocus(field);
  SendMessageW(field, EM_LIMITTEXT, kPinEntryMaxLength, 0);
  if (IsOutsideConsoleSession() == 1) {
    EnableWindow(field, FALSE);
    EnableWindow(ok, FALSE);
  }
  pinState.previousEditProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(field, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PinEditProc)));

  SetFocus(dialog);
  SendMessageW(field, WM_SETFOCUS, 0, 0);
  CenterWindow(dialog);
  SetWindowPos(dialog, HWND_TOPMOST, 0, 0, 0, 0,
               SWP_NOSIZE | SWP_NOMOVE | SWP_FRAMECHANGED | SWP_NOOWNERZORDER |
                   SWP_NOSENDCHANGING);
  SetForegroundWindow(dialog);
  return true;
}

void FollowFieldText(HWND dialog) {
  char shown[kPinEntryMaxLength + 1]{};
  const int length = GetDlgItemTextA(dialog, IDC_PIN_FIELD, shown, sizeof shown);
  SecureWipe(shown, sizeof shown);
  EnableWindow(GetDlgItem(dialog, IDOK), length > 0 && LinesScrolledToEnd());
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

INT_PTR CALLBACK PinDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      if (!InitPinDialog(dialog)) EndDialog(dialog, -1);
      return FALSE;  // focus set explicitly
    case WM_MOUSEWHEEL:
      // The wheel over any control scrolls the lines.
      if (pinState.area == nullptr) return FALSE;
      SendMessageW(pinState.area, WM_MOUSEWHEEL, wParam, lParam);
      return TRUE;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      BeginPaint(dialog, &paint);
      EndPaint(dialog, &paint);
      return TRUE;
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_PIN_FIELD:
        case IDC_TRANSACTION_LINES:  // scrolled to the last line
          FollowFieldText(dialog);
          return TRUE;
        case IDOK: {
          // Nothing is confirmed before every line has been in view.
          if (!LinesScrolledToEnd()) return TRUE;
          const int length = CapturedLength();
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
// with the dialog; only their handle is forgotten.
struct CaptureWipe {
  ~CaptureWipe() {
    ClearCapture();
    UnregisterTransactionArea();
    pinState.area = nullptr;
    pinState.info = nullptr;
    pinState.previousEditProc = nullptr;
  }
};
}  // namespace

int EnterPin(const TransactionInfo* info, char* pin) {
  CaptureWipe wipeOnExit;
  pinState.info = info;
  ClearCapture();
  if (!RegisterTransactionArea()) return -1;
  const INT_PTR ended = DialogBoxParamW(ModuleInstance(), MAKEINTRESOURCEW(IDD_PIN_DIALOG),
                                        nullptr, &PinDialogProc, 0);
  if (ended == -1) return -1;
  if (ended != 1) return 0;
  const int length = CapturedLength();
  if (length == 0) return 0;
  std::memcpy(pin, pinState.capture, length);
  return 1;
}
}  // namespace vel
