// Report-style list views as the main window uses them: columns sized as
// shares of the list's width, whole rows of texts, one selected row.
#pragma once
#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tokenmgr {
struct ColumnSpec {
  int textId;
  int percent;  // of the list's client width
};

void SetUpList(HWND list, std::initializer_list<ColumnSpec> columns);
void AddRow(HWND list, const std::vector<std::wstring>& cells);
// -1 when no row is selected.
int SelectedRow(HWND list);
void SelectRow(HWND list, int row);
}  // namespace tokenmgr
