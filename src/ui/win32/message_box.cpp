// The module's message boxes and the foreground window they are owned by.
#include <windows.h>

#include "platform/ui.h"

namespace vel {
WindowRef ForegroundWindowRef() { return GetForegroundWindow(); }

int ShowMessage(WindowRef owner, const wchar_t* caption, const wchar_t* text,
                MessageButtons buttons, MessageIcon icon) {
  UINT style = buttons == MessageButtons::OkCancel ? MB_OKCANCEL : MB_OK;
  if (icon == MessageIcon::Error) style |= MB_ICONERROR;
  return MessageBoxW(static_cast<HWND>(owner), text, caption, style);
}
}  // namespace vel
