// An edit control turned into a PIN field with the module's field rules: it
// shows only asterisks while the typed characters go into a buffer of its
// own (printable ASCII, at most 15, ui/pin_rules.h); caret keys, the mouse
// caret, the clipboard and the input method do not reach it. The buffer is
// wiped when the field is cleared and when it is destroyed.
#pragma once
#include <windows.h>

#include "ui/pin_rules.h"

namespace tokenmgr {
bool MakePinField(HWND edit);
int PinFieldLength(HWND edit);
// The captured characters, terminated, into pin.
void CopyPinField(HWND edit, char (&pin)[vel::kPinCaptureSize]);
void ClearPinField(HWND edit);
}  // namespace tokenmgr
