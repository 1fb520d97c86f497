// A robot that drives the module's dialogs from a second thread with window
// messages, as a user would with keyboard and mouse, and captures them.
#pragma once
#include <windows.h>

#include <functional>
#include <string>

namespace vel::e2e {
constexpr unsigned kRobotTimeoutMs = 10000;

// Waits for a visible dialog window (class #32770) of the given thread; with
// an owner, only a dialog owned by it (a message box over a dialog).
HWND WaitForDialog(DWORD thread, HWND owner, unsigned timeoutMs = kRobotTimeoutMs);
// Waits until the window is gone.
bool WaitForClose(HWND window, unsigned timeoutMs = kRobotTimeoutMs);
// Waits until done() holds; false when it never did.
bool WaitUntil(const std::function<bool()>& done, unsigned timeoutMs = kRobotTimeoutMs);
// The window that has the keyboard focus in the thread's input.
HWND FocusedWindow(DWORD thread);

std::wstring WindowText(HWND window);
// The text of the message box's body (its static control).
std::wstring MessageBoxText(HWND box);
SIZE WindowSize(HWND window);
// A child's rectangle in the client coordinates of its parent, or of another
// window.
RECT ChildRect(HWND child);
RECT RectIn(HWND window, HWND reference);

// Typed characters and keys, sent to the focused control as the dialog's
// message loop would deliver them.
void TypeCharacters(HWND field, const std::string& characters);
void PressKey(HWND field, UINT virtualKey);
void ClickAt(HWND field, int x, int y);
// A key posted through the message loop, so that the dialog manager sees it
// (Tab moves the focus).
void PostKey(HWND window, UINT virtualKey);
// Notches of the mouse wheel over the window, turned towards the user
// (scrolling down), and a request of a window's vertical scroll bar
// (SB_LINEDOWN ...; the thumb position for SB_THUMBPOSITION).
void TurnWheel(HWND window, int notches);
void ScrollBar(HWND window, WORD request, WORD thumb = 0);
// Caret position of an edit control.
int CaretPosition(HWND field);
// A button press, posted so that a message box it opens does not block the robot.
void PostButton(HWND dialog, int id);

// Runs robot on a second thread while dialog runs on this one (the dialog's
// modal loop serves the robot's messages). Whatever the robot leaves open is
// cancelled when it returns.
void RunWithRobot(const std::function<void(DWORD dialogThread)>& robot,
                  const std::function<void()>& dialog);

// Saves the window as it is on the screen into the artifacts folder as
// name.bmp (turned into PNG by the test's cleanup step).
bool SaveScreenshot(HWND window, const std::wstring& name);
// The share of near-black pixels in the window's area of the screen: the
// module's windows are light, so a high share is a window left unpainted.
double DarkShare(HWND window);
}  // namespace vel::e2e
