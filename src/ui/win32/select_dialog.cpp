// The device-selection dialog: one line per token, its serial number, in the
// order of the device list.
#include <windows.h>

#include <cstring>

#include "platform/ui.h"
#include "platform/win32/module_instance.h"
#include "ui/messages.h"
#include "ui/resource_ids.h"

namespace vel {
namespace {
// Runs a modal list box over the caller's array of devices and hands back the index of the picked
// entry. ChooseDevice puts the array and a result slot in a SelectionCall on its own stack and
// passes its address as the dialog parameter; the dialog procedure fills the list from it, enables
// OK while a line is selected and writes the index back. Lines go in by position, so a list index
// is also an array index.
constexpr int kSerialSize = sizeof(DeviceChoice::SerialNumber);

struct SelectionCall {
  const DeviceChoice* choices;
  int count;
  int chosen;
};

void FillList(HWND dialog, const SelectionCall& call) {
  HWND list = GetDlgItem(dialog, IDC_DEVICE_LIST);
  for (int i = 0; i < call.count; ++i) {
    // Serials are 8-bit ASCII; a token that did not report one shows blank.
    wchar_t line[kSerialSize];
    const char* serial = call.choices[i].SerialNumber;
    // A serial that fills its array without a terminator is cut to kSerialSize - 1 characters,
    // which leaves room in line for the closing zero.
    const int length = static_cast<int>(strnlen(serial, kSerialSize - 1));
    // Through unsigned char, a byte such as 0xE9 widens to 0x00E9; a signed char would extend to
    // 0xFFE9.
    for (int c = 0; c < length; ++c) line[c] = static_cast<unsigned char>(serial[c]);
    line[length] = L'\0';
    // By position: the list's sort style must not reorder the tokens.
    SendMessageW(list, LB_INSERTSTRING, i, reinterpret_cast<LPARAM>(line));
  }
}

int CurrentSelection(HWND dialog) {
  return static_cast<int>(SendDlgItemMessageW(dialog, IDC_DEVICE_LIST, LB_GETCURSEL, 0, 0));
}

INT_PTR CALLBACK SelectDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      // Later messages do not carry this pointer, so it is kept in the dialog's user slot, where
      // the IDOK case reads it.
      SetWindowLongPtrW(dialog, DWLP_USER, lParam);
      SetWindowTextW(dialog, LoadUiText(kMsgSelectDevice));
      SetDlgItemTextW(dialog, IDOK, LoadUiText(kMsgOk));
      SetDlgItemTextW(dialog, IDCANCEL, LoadUiText(kMsgCancel));
      FillList(dialog, *reinterpret_cast<const SelectionCall*>(lParam));
      EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
      return TRUE;
    }
    case WM_COMMAND: {
      switch (LOWORD(wParam)) {
        case IDC_DEVICE_LIST:
          // Only a selected line can be chosen.
          EnableWindow(GetDlgItem(dialog, IDOK), CurrentSelection(dialog) != LB_ERR);
          return TRUE;
        case IDOK: {
          const int selected = CurrentSelection(dialog);
          if (selected == LB_ERR) return TRUE;
          reinterpret_cast<SelectionCall*>(GetWindowLongPtrW(dialog, DWLP_USER))->chosen = selected;
          EndDialog(dialog, 1);
          return TRUE;
        }
        case IDCANCEL:
          EndDialog(dialog, 0);
          return TRUE;
        default:
          return FALSE;
      }
    }
    default:
      return FALSE;
  }
}
}  // namespace

int ChooseDevice(WindowRef owner, const DeviceChoice* choices, int count, int* chosen) {
  SelectionCall call{choices, count, -1};
  const INT_PTR ended =
      DialogBoxParamW(ModuleInstance(), MAKEINTRESOURCEW(IDD_SELECT_DEVICE),
                      static_cast<HWND>(owner), &SelectDialogProc, reinterpret_cast<LPARAM>(&call));
  // Cancel ends with 0 and a dialog that could not be created gives -1; in both cases *chosen
  // stays untouched.
  if (ended != 1 || call.chosen < 0 || call.chosen >= count) return 0;
  *chosen = call.chosen;
  return 1;
}
}  // namespace vel
