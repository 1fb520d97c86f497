// The manager process and the reading of its windows and memory.
#include "tests/e2e/tokenmgr/manager_process.h"

#include <commctrl.h>

#include <algorithm>
#include <cstring>

#include "tests/e2e/common/devsvc_process.h"
#include "tools/tokenmgr/resource_ids.h"

namespace vel::e2e {
namespace {
// Runs tokenmgr.exe as a child in a job and watches it from outside. Window searches fill a
// WindowSearch and repeat EnumWindows with MatchWindow until a dialog fits or the time is up. List
// view reads and selections go through a RemoteBuffer, and ProcessMemoryHolds walks the process's
// memory region by region. Start has to succeed before the rest is of use, because the searches
// and Close depend on the process id and handle it stores.
constexpr unsigned kPollMs = 20;
constexpr DWORD kCloseTimeoutMs = 30000;
// In characters, with the terminator: at most 511 characters of a cell are read, and longer text
// is cut.
constexpr int kCellCapacity = 512;

// The current environment with the given variables set.
std::wstring EnvironmentBlock(const ManagerProcess::Environment& changes) {
  std::vector<std::wstring> entries;
  wchar_t* strings = GetEnvironmentStringsW();
  // The block is a row of null-terminated strings closed by an empty one, so each step skips a
  // string and its terminator.
  for (const wchar_t* at = strings; *at != L'\0'; at += wcslen(at) + 1) entries.emplace_back(at);
  FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : changes) {
    const std::wstring prefix = name + L"=";
    // The "=" in the prefix keeps LC_ALL from also removing a variable such as LC_ALL_X. Case is
    // ignored, as Windows does for variable names, so no second spelling of a name stays in the
    // block.
    std::erase_if(entries, [&](const std::wstring& entry) {
      return _wcsnicmp(entry.c_str(), prefix.c_str(), prefix.size()) == 0;
    });
    entries.push_back(prefix + value);
  }
  std::wstring block;
  for (const std::wstring& entry : entries) block += entry + L'\0';
  // The extra null is the empty string that ends the block.
  return block + L'\0';
}

// The conditions of a search and its result. A null owner, a zero controlId or a null title leaves
// that condition out. The title is borrowed and must outlive the search.
struct WindowSearch {
  DWORD processId;
  HWND owner;
  int controlId;
  const wchar_t* title;  // any when null
  HWND found;
};

BOOL CALLBACK MatchWindow(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<WindowSearch*>(parameter);
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  // A longer class name is cut to 15 characters, which cannot turn it into the six of "#32770",
  // the system's dialog class. Message boxes have that class too.
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  if (processId != search->processId || !IsWindowVisible(window) ||
      lstrcmpW(name, L"#32770") != 0 ||
      (search->owner != nullptr && GetWindow(window, GW_OWNER) != search->owner) ||
      (search->controlId != 0 && GetDlgItem(window, search->controlId) == nullptr) ||
      (search->title != nullptr && WindowText(window) != search->title))
    return TRUE;
  search->found = window;
  // FALSE stops the enumeration, so the first match is the one kept.
  return FALSE;
}

// Works on its own copy of the search and clears the result before each round, so null comes back
// when the last round matched nothing.
HWND WaitForWindow(WindowSearch search, unsigned timeoutMs) {
  WaitUntil(
      [&] {
        search.found = nullptr;
        EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
        return search.found != nullptr;
      },
      timeoutMs);
  return search.found;
}

// Memory of another process for one message's in and out record.
class RemoteBuffer {
 public:
  // Allocates in the process that owns the window. If opening it or allocating fails, Address()
  // stays null, and callers check that before they write.
  RemoteBuffer(HWND window, std::size_t size) : size_(size) {
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    process_ = OpenProcess(
        PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION,
        FALSE, processId);
    if (process_ != nullptr)
      address_ = static_cast<char*>(
          VirtualAllocEx(process_, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  }
  // The memory is freed while the process handle is still open, since the call needs it.
  // MEM_RELEASE takes a size of 0 and frees the whole allocation.
  ~RemoteBuffer() {
    if (address_ != nullptr) VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
    if (process_ != nullptr) CloseHandle(process_);
  }
  // A copy would free the same remote memory and close the same handle twice.
  RemoteBuffer(const RemoteBuffer&) = delete;
  RemoteBuffer& operator=(const RemoteBuffer&) = delete;
  char* Address() const { return address_; }
  bool Write(std::size_t at, const void* data, std::size_t size) const {
    return at + size <= size_ && WriteProcessMemory(process_, address_ + at, data, size, nullptr);
  }
  bool Read(std::size_t at, void* data, std::size_t size) const {
    return at + size <= size_ && ReadProcessMemory(process_, address_ + at, data, size, nullptr);
  }

 private:
  std::size_t size_;
  HANDLE process_ = nullptr;
  char* address_ = nullptr;
};

// The remote record is an LVITEMW followed directly by the text. Both processes must have the same
// bitness, as the list view reads the structure in its own layout.
std::wstring CellText(const RemoteBuffer& buffer, HWND list, int row, int column) {
  LVITEMW item = {};
  item.iSubItem = column;
  // An address in the other process: it must not be dereferenced here.
  item.pszText = reinterpret_cast<wchar_t*>(buffer.Address() + sizeof item);
  item.cchTextMax = kCellCapacity;
  wchar_t text[kCellCapacity] = {};
  // Writing the zeroed text as well wipes the previous cell, so a message that stores nothing
  // yields an empty string.
  if (!buffer.Write(0, &item, sizeof item) || !buffer.Write(sizeof item, text, sizeof text))
    return std::wstring();
  SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(buffer.Address()));
  // One character less than the array is read, so its last element stays null and ends the string.
  buffer.Read(sizeof item, text, sizeof text - sizeof(wchar_t));
  return text;
}

bool Holds(const std::vector<char>& region, const std::string& pattern) {
  return std::search(region.begin(), region.end(), pattern.begin(), pattern.end()) != region.end();
}
}  // namespace

ManagerProcess::ManagerProcess(Environment environment) : environment_(std::move(environment)) {}

// Acts on the process only when Start succeeded and Close did not, because Close clears process_.
// The wait makes sure the manager is gone before the next one is started.
ManagerProcess::~ManagerProcess() {
  if (process_.hProcess != nullptr) {
    TerminateProcess(process_.hProcess, 1);
    WaitForSingleObject(process_.hProcess, INFINITE);
    CloseHandle(process_.hThread);
    CloseHandle(process_.hProcess);
  }
  if (job_ != nullptr) CloseHandle(job_);
}

bool ManagerProcess::Start() {
  job_ = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // The job's only handle is held here, so if the test process dies without running destructors,
  // the system closes it and ends the manager too.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job_ == nullptr ||
      !SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return false;
  const std::wstring program = ProgramDirectory() + L"tokenmgr.exe";
  std::wstring commandLine = L"\"" + program + L"\"";
  std::wstring environment = EnvironmentBlock(environment_);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr,
                      &startup, &process_)) {
    // Zeroed so that the destructor and Running see no process.
    process_ = {};
    return false;
  }
  // The process is still suspended here, so none of its code runs before it belongs to the job. It
  // is resumed even when this fails; Start then returns false and the destructor ends it.
  const bool inJob = AssignProcessToJobObject(job_, process_.hProcess);
  ResumeThread(process_.hThread);
  return inJob;
}

// The token list tells the main window from the manager's other dialogs.
HWND ManagerProcess::MainWindow(unsigned timeoutMs) const {
  return WaitForWindow({Id(), nullptr, IDC_TOKEN_LIST, nullptr, nullptr}, timeoutMs);
}

bool ManagerProcess::Close() {
  if (HWND window = MainWindow(0)) PostButton(window, IDCANCEL);
  // On a timeout the handles are kept, so that the destructor can still end the process.
  if (WaitForSingleObject(process_.hProcess, kCloseTimeoutMs) != WAIT_OBJECT_0) return false;
  CloseHandle(process_.hThread);
  CloseHandle(process_.hProcess);
  process_ = {};
  return true;
}

bool ManagerProcess::Running() const {
  return process_.hProcess != nullptr && WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT;
}

HWND WaitForProcessDialog(DWORD processId, HWND owner, int controlId, unsigned timeoutMs) {
  return WaitForWindow({processId, owner, controlId, nullptr, nullptr}, timeoutMs);
}

HWND WaitForTitledDialog(DWORD processId, const std::wstring& title, unsigned timeoutMs) {
  return WaitForWindow({processId, nullptr, 0, title.c_str(), nullptr}, timeoutMs);
}

std::vector<std::vector<std::wstring>> ListViewRows(HWND list) {
  std::vector<std::vector<std::wstring>> rows;
  HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
  const int columns = static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
  const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  // One allocation serves all cells in turn. The header and count messages above carry plain
  // numbers and need none.
  RemoteBuffer buffer(list, sizeof(LVITEMW) + kCellCapacity * sizeof(wchar_t));
  if (buffer.Address() == nullptr) return rows;
  for (int row = 0; row < count; ++row) {
    std::vector<std::wstring> cells;
    for (int column = 0; column < columns; ++column)
      cells.push_back(CellText(buffer, list, row, column));
    rows.push_back(cells);
  }
  return rows;
}

std::vector<std::wstring> FirstCells(HWND list) {
  std::vector<std::wstring> cells;
  for (const auto& row : ListViewRows(list)) cells.push_back(row.empty() ? L"" : row[0]);
  return cells;
}

bool SelectListViewRow(HWND list, int row) {
  RemoteBuffer buffer(list, sizeof(LVITEMW));
  LVITEMW item = {};
  // The mask names the bits to change. Selection and focus move together, as a click would move
  // them.
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = LVIS_SELECTED | LVIS_FOCUSED;
  return buffer.Address() != nullptr && buffer.Write(0, &item, sizeof item) &&
         SendMessageW(list, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(buffer.Address()));
}

bool ProcessMemoryHolds(DWORD processId, const std::string& text) {
  std::string wide;
  // UTF-16 in little-endian order: "ab" becomes the bytes 61 00 62 00. This holds for ASCII texts
  // only.
  for (const char c : text) wide += std::string{c, '\0'};
  HANDLE process = OpenProcess(PROCESS_VM_READ | PROCESS_QUERY_INFORMATION, FALSE, processId);
  if (process == nullptr) return false;
  bool found = false;
  MEMORY_BASIC_INFORMATION region = {};
  // Steps from one region to the next, starting at address zero. The query fails past the end of
  // the address space, which ends the loop.
  for (char* at = nullptr;
       !found && VirtualQueryEx(process, at, &region, sizeof region) == sizeof region;
       at = static_cast<char*>(region.BaseAddress) + region.RegionSize) {
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    // Reserved, free, no-access and guard pages cannot be read and are passed over.
    if (region.State != MEM_COMMIT || !(region.Protect & readable) || (region.Protect & PAGE_GUARD))
      continue;
    std::vector<char> bytes(region.RegionSize);
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, region.BaseAddress, bytes.data(), bytes.size(), &read))
      continue;
    // Only the bytes really copied are searched.
    bytes.resize(read);
    found = Holds(bytes, text) || Holds(bytes, wide);
  }
  CloseHandle(process);
  return found;
}
}  // namespace vel::e2e
