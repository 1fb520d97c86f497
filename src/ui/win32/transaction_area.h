// The transaction lines of the PIN dialog: one read-only line window per line,
// wrapping its text and as tall as the wrapped text needs, in an area of at
// most five rows that scrolls vertically when the lines need more. The user
// scrolls it by its scroll bar, the mouse wheel and the keyboard.
#pragma once
#include <windows.h>

#include "ui/transaction_info.h"

namespace vel {
// Pixel layout of the rows, in the client coordinates of group box 1014.
constexpr int kLineLeft = 8;
constexpr int kLineTop = 16;
constexpr int kLineHeight = 25;  // a window of one row
constexpr int kLinePitch = 30;   // from one row window to the next
constexpr int kAreaRows = 5;

// Sent to the dialog as the notification code of a WM_COMMAND from the area
// once the user has scrolled to its last line.
constexpr WORD kAreaScrolledToEnd = 1;

// The window class of the area, registered for one dialog's life.
bool RegisterTransactionArea();
void UnregisterTransactionArea();

// Creates the area as the dialog's child with the given id at (x, y) and of
// the given width, holding lines 0 to count - 1 of info in font. Null when a
// window cannot be created. One area at a time per process.
HWND CreateTransactionArea(HWND dialog, int id, int x, int y, int width,
                           const TransactionInfo& info, int count, HFONT font);
// The area's height: its lines' when they fit five rows, else five rows.
int TransactionAreaHeight(HWND area);
// True when the lines need more than five rows, so that the area scrolls.
bool TransactionAreaScrolls(HWND area);
// True once the last line has been in view (at once when the area does not
// scroll).
bool TransactionAreaScrolledToEnd(HWND area);
}  // namespace vel
