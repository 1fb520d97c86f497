// The manager's message boxes: its title as the caption, one text as the body.
#pragma once
#include <windows.h>

#include <string>

namespace tokenmgr {
// MessageBoxW's result.
int ShowMessage(HWND owner, const std::wstring& text, UINT style);
}  // namespace tokenmgr
