// tokenmgr: the window program of the token's holders, on top of the
// module's exports: the inserted tokens, their PINs and their certificates.
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include "tools/tokenmgr/main_window.h"
#include "tools/tokenmgr/texts.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  tokenmgr::SetLanguage(tokenmgr::LanguageForLocale(GetSystemDefaultLCID()));
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  HWND window = tokenmgr::CreateMainWindow(instance);
  if (window == nullptr) return 1;
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (IsWindow(window) && IsDialogMessageW(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
