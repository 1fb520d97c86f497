// tokenmgr.exe as a child process of a test, and what a test reads of its
// windows from outside: its dialogs, the rows of its list views (through the
// process's own memory, since a list view's messages carry pointers), and
// whether its memory holds a text.
#pragma once
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/ui/robot.h"

namespace vel::e2e {
class ManagerProcess {
 public:
  // Variables set (or replaced) in the manager's environment: its locale
  // follows LC_ALL under Wine.
  using Environment = std::vector<std::pair<std::wstring, std::wstring>>;
  explicit ManagerProcess(Environment environment = {});
  // Ends the process when it is still running.
  ~ManagerProcess();
  ManagerProcess(const ManagerProcess&) = delete;
  ManagerProcess& operator=(const ManagerProcess&) = delete;

  bool Start();
  DWORD Id() const { return process_.dwProcessId; }
  // The main window once it is shown; null when it did not come.
  HWND MainWindow(unsigned timeoutMs = kRobotTimeoutMs) const;
  // Closes the main window as its Close button does and waits for the end;
  // false when the process did not end by itself.
  bool Close();
  bool Running() const;

 private:
  Environment environment_;
  PROCESS_INFORMATION process_{};
  HANDLE job_ = nullptr;
};

// The body of a message box.
constexpr int kMessageBoxText = 0xFFFF;
// A visible dialog of the process owned by the window (any owner when null)
// that has the control (any dialog when 0).
HWND WaitForProcessDialog(DWORD processId, HWND owner, int controlId,
                          unsigned timeoutMs = kRobotTimeoutMs);
// A visible dialog of the process with the title.
HWND WaitForTitledDialog(DWORD processId, const std::wstring& title,
                         unsigned timeoutMs = kRobotTimeoutMs);
// Every row's cells of a report list view in another process.
std::vector<std::vector<std::wstring>> ListViewRows(HWND list);
// The first cells of the rows.
std::vector<std::wstring> FirstCells(HWND list);
bool SelectListViewRow(HWND list, int row);
// True when the process's readable memory holds the text, as its bytes or
// as UTF-16.
bool ProcessMemoryHolds(DWORD processId, const std::string& text);
}  // namespace vel::e2e
