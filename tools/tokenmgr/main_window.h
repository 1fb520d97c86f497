// The manager's main window: the inserted tokens, the PIN state of the one
// selected with its changes, and its containers, key pairs and certificates
// with what can be done with them. A modeless dialog; the module's thread
// starts with it and ends when it is destroyed.
#pragma once
#include <windows.h>

namespace tokenmgr {
// The window, shown, or null when it cannot be created.
HWND CreateMainWindow(HINSTANCE instance);
}  // namespace tokenmgr
