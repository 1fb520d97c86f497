// The dialog robot: window search, typing and clicking by window messages,
// and screen captures of dialogs.
#include "tests/e2e/ui/robot.h"

#include <atomic>
#include <thread>
#include <vector>

#include "tools/common/window_picture.h"

namespace vel::e2e {
namespace {
// Timeouts are counted in these steps and not by a clock: 10000 ms means 500 tries, and the real
// wait is somewhat longer because Sleep may overrun.
constexpr unsigned kPollMs = 20;
constexpr int kMessageBoxTextId = 0xFFFF;  // the body's static control

// Carries the wanted owner into MatchDialog and the result back. A null owner accepts any dialog,
// and found stays null until one matches.
struct DialogSearch {
  HWND owner;
  HWND found;
};

// Visibility is part of the test, so a dialog that is created but not yet shown is passed over and
// found in a later poll.
bool IsDialogWindow(HWND window) {
  wchar_t className[16]{};
  GetClassNameW(window, className, 16);
  return lstrcmpW(className, L"#32770") == 0 && IsWindowVisible(window);
}

// Returning TRUE continues the enumeration and FALSE ends it, so the first match wins.
BOOL CALLBACK MatchDialog(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<DialogSearch*>(parameter);
  if (!IsDialogWindow(window)) return TRUE;
  if (search->owner != nullptr && GetWindow(window, GW_OWNER) != search->owner) return TRUE;
  search->found = window;
  return FALSE;
}

BOOL CALLBACK CollectDialog(HWND window, LPARAM parameter) {
  if (IsDialogWindow(window)) reinterpret_cast<std::vector<HWND>*>(parameter)->push_back(window);
  return TRUE;
}
}  // namespace

HWND WaitForDialog(DWORD thread, HWND owner, unsigned timeoutMs) {
  for (unsigned waited = 0; waited < timeoutMs; waited += kPollMs) {
    DialogSearch search{owner, nullptr};
    EnumThreadWindows(thread, &MatchDialog, reinterpret_cast<LPARAM>(&search));
    if (search.found != nullptr) return search.found;
    Sleep(kPollMs);
  }
  return nullptr;
}

bool WaitForClose(HWND window, unsigned timeoutMs) {
  for (unsigned waited = 0; waited < timeoutMs; waited += kPollMs) {
    if (!IsWindow(window)) return true;
    Sleep(kPollMs);
  }
  return false;
}

bool WaitUntil(const std::function<bool()>& done, unsigned timeoutMs) {
  for (unsigned waited = 0; waited < timeoutMs; waited += kPollMs) {
    if (done()) return true;
    Sleep(kPollMs);
  }
  return done();
}

HWND FocusedWindow(DWORD thread) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  return GetGUIThreadInfo(thread, &info) ? info.hwndFocus : nullptr;
}

std::wstring WindowText(HWND window) {
  wchar_t text[512]{};
  // The buffer limits the result to 511 characters; longer text is cut.
  SendMessageW(window, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
  return text;
}

std::wstring MessageBoxText(HWND box) { return WindowText(GetDlgItem(box, kMessageBoxTextId)); }

SIZE WindowSize(HWND window) {
  RECT bounds{};
  GetWindowRect(window, &bounds);
  return {bounds.right - bounds.left, bounds.bottom - bounds.top};
}

RECT ChildRect(HWND child) { return RectIn(child, GetParent(child)); }

RECT RectIn(HWND window, HWND reference) {
  RECT bounds{};
  GetWindowRect(window, &bounds);
  MapWindowPoints(nullptr, reference, reinterpret_cast<POINT*>(&bounds), 2);
  return bounds;
}

// Each send returns after the field has handled the character, so a test can read the text at
// once. The cast keeps characters above 0x7F from being sign-extended.
void TypeCharacters(HWND field, const std::string& characters) {
  for (char c : characters)
    SendMessageW(field, WM_CHAR, static_cast<unsigned char>(c), 1);
}

void PressKey(HWND field, UINT virtualKey) {
  SendMessageW(field, WM_KEYDOWN, virtualKey, 1);
  // The top two bits mark a key that was down and is now released; the low word is the repeat
  // count of 1.
  SendMessageW(field, WM_KEYUP, virtualKey, 0xC0000001);
}

void ClickAt(HWND field, int x, int y) {
  SendMessageW(field, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
  SendMessageW(field, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

void PostKey(HWND window, UINT virtualKey) {
  PostMessageW(window, WM_KEYDOWN, virtualKey, 1);
  PostMessageW(window, WM_KEYUP, virtualKey, 0xC0000001);
}

void TurnWheel(HWND window, int notches) {
  RECT bounds{};
  GetWindowRect(window, &bounds);
  const LPARAM at = MAKELPARAM((bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2);
  for (int i = 0; i < notches; ++i)
    SendMessageW(window, WM_MOUSEWHEEL, MAKEWPARAM(0, -WHEEL_DELTA), at);
}

void ScrollBar(HWND window, WORD request, WORD thumb) {
  SendMessageW(window, WM_VSCROLL, MAKEWPARAM(request, thumb), 0);
}

int CaretPosition(HWND field) {
  DWORD start = 0;
  DWORD end = 0;
  SendMessageW(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  return static_cast<int>(end);
}

// The command goes straight to the dialog, so it arrives even when the button is disabled.
void PostButton(HWND dialog, int id) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void RunWithRobot(const std::function<void(DWORD dialogThread)>& robot,
                  const std::function<void()>& dialog) {
  // Taken before the worker starts, as inside the worker the same call would return the worker's
  // own id.
  const DWORD dialogThread = GetCurrentThreadId();
  std::atomic<bool> dialogDone{false};
  std::thread worker([&] {
    robot(dialogThread);
    // Repeats until the dialog call has returned, since closing a message box can leave the dialog
    // beneath it still open.
    while (!dialogDone) {
      std::vector<HWND> open;
      EnumThreadWindows(dialogThread, &CollectDialog, reinterpret_cast<LPARAM>(&open));
      for (HWND window : open) PostButton(window, IDCANCEL);
      Sleep(kPollMs);
    }
  });
  dialog();
  dialogDone = true;
  // The worker uses locals of this function by reference, so it must end before they go away.
  worker.join();
}

bool SaveScreenshot(HWND window, const std::wstring& name) {
  wchar_t folder[MAX_PATH]{};
  const DWORD length = GetEnvironmentVariableW(L"VEL_ARTIFACTS_DIR", folder, MAX_PATH);
  // Zero means the variable is missing or empty, and a length of MAX_PATH or more that the path
  // did not fit.
  if (length == 0 || length >= MAX_PATH) return false;
  CreateDirectoryW(folder, nullptr);
  WindowPicture picture;
  return CaptureWindow(window, &picture) &&
         SaveBitmapFile(picture, std::wstring(folder) + L"\\" + name + L".bmp");
}

double DarkShare(HWND window) {
  WindowPicture capture;
  // A failed capture counts as fully dark, so a check for a low share fails instead of passing
  // unseen.
  if (!CaptureWindow(window, &capture)) return 1.0;
  constexpr int kDark = 0x40;
  const int width = capture.header.biWidth;
  const int height = capture.header.biHeight;
  long dark = 0;
  for (int y = 0; y < height; ++y) {
    // Rows are stepped by stride and not by 3 * width, because bitmap rows can end in padding
    // bytes.
    const unsigned char* row = capture.pixels.data() + static_cast<std::size_t>(y) * capture.stride;
    for (int x = 0; x < width; ++x) {
      const unsigned char* pixel = row + 3 * x;
      if (pixel[0] < kDark && pixel[1] < kDark && pixel[2] < kDark) ++dark;
    }
  }
  return static_cast<double>(dark) / (static_cast<double>(width) * height);
}
}  // namespace vel::e2e
