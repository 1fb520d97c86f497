// The PIN field: a replacement window procedure in front of the edit control.
#include "tools/tokenmgr/pin_field.h"

#include <imm.h>

#include <cstring>
#include <cwchar>

#include "support/wipe.h"

namespace tokenmgr {
namespace {
struct FieldState {
  char capture[vel::kPinCaptureSize];
  WNDPROC previous;
};

FieldState* StateOf(HWND edit) {
  return reinterpret_cast<FieldState*>(GetWindowLongPtrW(edit, GWLP_USERDATA));
}

int Captured(const FieldState& state) {
  return static_cast<int>(strnlen(state.capture, vel::kPinEntryMaxLength));
}

LRESULT TakeCharacter(HWND edit, FieldState& state, WPARAM character, LPARAM lParam) {
  SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(-1), 0);
  const int captured = Captured(state);
  if (character == VK_BACK) {
    // Redraw the asterisks of the capture so that the control's own
    // backspace removes exactly one of them, at the end.
    wchar_t stars[vel::kPinEntryMaxLength + 1] = {};
    std::wmemset(stars, L'*', captured);
    SetWindowTextW(edit, stars);
    SendMessageW(edit, EM_SETSEL, captured, captured);
    if (captured > 0) state.capture[captured - 1] = '\0';
    return CallWindowProcW(state.previous, edit, WM_CHAR, character, lParam);
  }
  if (!vel::CapturePinCharacter(state.capture, static_cast<unsigned>(character))) return 0;
  return CallWindowProcW(state.previous, edit, WM_CHAR, L'*', lParam);
}

LRESULT CALLBACK PinFieldProc(HWND edit, UINT message, WPARAM wParam, LPARAM lParam) {
  FieldState* state = StateOf(edit);
  switch (message) {
    case WM_KEYDOWN: {
      const bool caretKey = (wParam >= VK_LEFT && wParam <= VK_DOWN) || wParam == VK_DELETE;
      const bool clipboardKey = GetKeyState(VK_CONTROL) < 0 && (wParam == 'C' || wParam == 'V');
      if (caretKey || clipboardKey) return 0;
      break;
    }
    case WM_CHAR:
      return TakeCharacter(edit, *state, wParam, lParam);
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      SetFocus(edit);
      return 0;
    // Nothing reaches the field from the clipboard or leaves it there.
    case WM_PASTE:
    case WM_CUT:
    case WM_COPY:
    case WM_CLEAR:
    case WM_CONTEXTMENU:
      return 0;
    case WM_NCDESTROY: {
      const WNDPROC previous = state->previous;
      SetWindowLongPtrW(edit, GWLP_USERDATA, 0);
      vel::SecureWipe(state->capture, sizeof state->capture);
      delete state;
      return CallWindowProcW(previous, edit, message, wParam, lParam);
    }
    default:
      break;
  }
  return CallWindowProcW(state->previous, edit, message, wParam, lParam);
}
}  // namespace

bool MakePinField(HWND edit) {
  // No input method: composed text would bypass the capture.
  if (HIMC context = ImmGetContext(edit); context != nullptr) {
    ImmAssociateContext(edit, nullptr);
    ImmReleaseContext(edit, context);
  }
  SendMessageW(edit, EM_LIMITTEXT, vel::kPinEntryMaxLength, 0);
  auto* state = new FieldState{};
  SetWindowLongPtrW(edit, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
  state->previous = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&PinFieldProc)));
  if (state->previous != nullptr) return true;
  SetWindowLongPtrW(edit, GWLP_USERDATA, 0);
  delete state;
  return false;
}

int PinFieldLength(HWND edit) { return Captured(*StateOf(edit)); }

void CopyPinField(HWND edit, char (&pin)[vel::kPinCaptureSize]) {
  std::memcpy(pin, StateOf(edit)->capture, sizeof pin);
}

void ClearPinField(HWND edit) {
  vel::SecureWipe(StateOf(edit)->capture, sizeof StateOf(edit)->capture);
  SetWindowTextW(edit, L"");
}
}  // namespace tokenmgr
