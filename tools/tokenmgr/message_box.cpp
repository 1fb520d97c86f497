// Message boxes with the manager's caption.
#include "tools/tokenmgr/message_box.h"

#include "tools/tokenmgr/texts.h"

namespace tokenmgr {
int ShowMessage(HWND owner, const std::wstring& text, UINT style) {
  return MessageBoxW(owner, text.c_str(), Text(kTextTitle).c_str(), style);
}
}  // namespace tokenmgr
