// The modeless wait dialog shown while the token generates a key pair.
#include <windows.h>

#include "platform/ui.h"
#include "platform/win32/module_instance.h"
#include "ui/messages.h"
#include "ui/resource_ids.h"

namespace vel {
int OpenWaitDialog(WindowRef* dialog) {
  HWND window = CreateDialogParamW(ModuleInstance(), MAKEINTRESOURCEW(IDD_WAIT_DIALOG), nullptr,
                                   nullptr, 0);
  *dialog = window;
  if (window == nullptr) return 0;
  SetDlgItemTextW(window, IDC_WAIT_TEXT, LoadUiText(kMsgGenerating));
  ShowWindow(window, SW_SHOW);
  // No message loop runs while the token works: paint it now.
  UpdateWindow(window);
  return 1;
}

int CloseWaitDialog(WindowRef dialog) {
  return DestroyWindow(static_cast<HWND>(dialog)) ? 1 : 0;
}
}  // namespace vel
