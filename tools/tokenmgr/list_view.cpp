// List view columns and rows.
#include "tools/tokenmgr/list_view.h"

#include <commctrl.h>

#include "tools/tokenmgr/texts.h"

namespace tokenmgr {
// Builds columns and rows of a report list. SetUpList comes first, then AddRow appends rows whose
// cells fill the columns in order. The texts are copied into local strings because the control's
// structures take writable pointers.
void SetUpList(HWND list, std::initializer_list<ColumnSpec> columns) {
  ListView_SetExtendedListViewStyle(list, LVS_EX_FULLROWSELECT);
  RECT client = {};
  GetClientRect(list, &client);
  // Leaves room for the vertical scroll bar, so that its appearing doesn't push the columns out of
  // view.
  const int width = client.right - client.left - GetSystemMetrics(SM_CXVSCROLL);
  int index = 0;
  for (const ColumnSpec& spec : columns) {
    std::wstring title = Text(spec.textId);
    LVCOLUMNW column = {};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    column.pszText = title.data();
    column.cx = width * spec.percent / 100;
    column.iSubItem = index;
    ListView_InsertColumn(list, index++, &column);
  }
}

void AddRow(HWND list, const std::vector<std::wstring>& cells) {
  LVITEMW item = {};
  item.mask = LVIF_TEXT;
  item.iItem = ListView_GetItemCount(list);
  std::wstring first = cells.empty() ? std::wstring() : cells[0];
  item.pszText = first.data();
  // The row must exist before its other cells can be set.
  const int row = ListView_InsertItem(list, &item);
  for (std::size_t i = 1; i < cells.size(); ++i) {
    std::wstring cell = cells[i];
    ListView_SetItemText(list, row, static_cast<int>(i), cell.data());
  }
}

// Starting at -1 includes row 0 in the search.
int SelectedRow(HWND list) { return ListView_GetNextItem(list, -1, LVNI_SELECTED); }

void SelectRow(HWND list, int row) {
  ListView_SetItemState(list, row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  ListView_EnsureVisible(list, row, FALSE);
}
}  // namespace tokenmgr
