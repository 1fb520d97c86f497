// Centring of the module's dialogs on the screen.
#include "ui/win32/dialog_support.h"

namespace vel {
void CenterWindowAt(HWND window, int width, int height) {
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  MoveWindow(window, x, y, width, height, FALSE);
}

void CenterWindow(HWND window) {
  RECT bounds{};
  GetWindowRect(window, &bounds);
  CenterWindowAt(window, bounds.right - bounds.left, bounds.bottom - bounds.top);
}
}  // namespace vel
