// Helpers of the module's dialogs: window centring and the console-session
// test that decides whether PIN entry is allowed.
#pragma once
#include <windows.h>

namespace vel {
// 1 when the calling process runs in a session other than the active console
// session (a remote or other session), else 0.
int IsOutsideConsoleSession();

// Moves the window to the centre of the screen with the given outer size.
void CenterWindowAt(HWND window, int width, int height);
// The same with the window's current size.
void CenterWindow(HWND window);
}  // namespace vel
