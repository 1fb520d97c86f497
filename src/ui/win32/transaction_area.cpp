#include "ui/win32/transaction_area.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "platform/win32/module_instance.h"

namespace vel {
namespace {
constexpr wchar_t kAreaClass[] = L"VelTransactionArea";
constexpr int kMaxLines = std::extent_v<decltype(TransactionInfo::Lines)>;
constexpr int kLineCapacity = std::extent_v<decltype(TransactionInfo::Lines), 1>;
constexpr int kAreaHeight = kAreaRows * kLinePitch;
constexpr int kLineGap = kLinePitch - kLineHeight;
constexpr int kFormatTopInset = 5;
constexpr int kScrollBarGap = 4;  // between the lines and the scroll bar
constexpr UINT kDefaultWheelLines = 3;

// What the area knows of its lines: their tops in the unscrolled content.
struct AreaState {
  int id = 0;
  int count = 0;
  HWND lines[kMaxLines]{};
  int tops[kMaxLines]{};
  int contentHeight = 0;
  int position = 0;  // how far the content is scrolled up
  int wheelDelta = 0;
  bool scrolls = false;
  bool scrolledToEnd = false;
};

// The EDIT class's own procedure, the same for every line window.
WNDPROC editProc = nullptr;

AreaState* StateOf(HWND area) {
  return reinterpret_cast<AreaState*>(GetWindowLongPtrW(area, GWLP_USERDATA));
}

int RowHeight(HWND window, HFONT font) {
  HDC dc = GetDC(window);
  HGDIOBJ previous = SelectObject(dc, font);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, previous);
  ReleaseDC(window, dc);
  return metrics.tmHeight;
}

void SetFormatRect(HWND line) {
  RECT format{};
  GetClientRect(line, &format);
  format.top += kFormatTopInset;
  SendMessageW(line, EM_SETRECT, 0, reinterpret_cast<LPARAM>(&format));
}

// Gives the line window the width and as many rows as its wrapped text takes
// (one row keeps the height of a single line); returns its height.
int FitLine(HWND line, int top, int width, int rowHeight) {
  constexpr UINT kMove = SWP_NOZORDER | SWP_NOACTIVATE;
  SetWindowPos(line, nullptr, 0, top, width, kLineHeight, kMove);
  SetFormatRect(line);
  const int rows = std::max(1, static_cast<int>(SendMessageW(line, EM_GETLINECOUNT, 0, 0)));
  const int height = kLineHeight + (rows - 1) * rowHeight;
  SetWindowPos(line, nullptr, 0, top, width, height, kMove);
  SetFormatRect(line);  // a new size resets the formatting rectangle
  return height;
}

// Stacks the lines at the area's client width (less a gap beside the scroll
// bar), each as tall as it needs.
void LayOutLines(HWND area, AreaState& state, int rowHeight) {
  RECT client{};
  GetClientRect(area, &client);
  const int width = client.right - (state.scrolls ? kScrollBarGap : 0);
  int top = 0;
  for (int i = 0; i < state.count; ++i) {
    state.tops[i] = top;
    top += FitLine(state.lines[i], top, width, rowHeight) + kLineGap;
  }
  state.contentHeight = top;
}

int MaxPosition(const AreaState& state) { return std::max(0, state.contentHeight - kAreaHeight); }

void ScrollTo(HWND area, AreaState& state, int target) {
  const int position = std::clamp(target, 0, MaxPosition(state));
  if (position != state.position) {
    state.position = position;
    SCROLLINFO bar{};
    bar.cbSize = sizeof bar;
    bar.fMask = SIF_POS;
    bar.nPos = position;
    SetScrollInfo(area, SB_VERT, &bar, TRUE);
    for (int i = 0; i < state.count; ++i)
      SetWindowPos(state.lines[i], nullptr, 0, state.tops[i] - position, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (position == MaxPosition(state) && !state.scrolledToEnd) {
    state.scrolledToEnd = true;
    SendMessageW(GetParent(area), WM_COMMAND, MAKEWPARAM(state.id, kAreaScrolledToEnd),
                 reinterpret_cast<LPARAM>(area));
  }
}

// Where a scroll-bar request (also what a key asks for) moves the view.
int ScrollBarTarget(const AreaState& state, WORD request, WORD thumb) {
  switch (request) {
    case SB_LINEUP: return state.position - kLinePitch;
    case SB_LINEDOWN: return state.position + kLinePitch;
    case SB_PAGEUP: return state.position - kAreaHeight;
    case SB_PAGEDOWN: return state.position + kAreaHeight;
    case SB_TOP: return 0;
    case SB_BOTTOM: return MaxPosition(state);
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION: return thumb;  // the content is far shorter than 32768 pixels
    default: return state.position;
  }
}

// The scroll-bar request of a key, or -1.
int KeyRequest(WPARAM key) {
  switch (key) {
    case VK_UP: return SB_LINEUP;
    case VK_DOWN: return SB_LINEDOWN;
    case VK_PRIOR: return SB_PAGEUP;
    case VK_NEXT: return SB_PAGEDOWN;
    case VK_HOME: return SB_TOP;
    case VK_END: return SB_BOTTOM;
    default: return -1;
  }
}

// Whole notches of the wheel scroll by the user's setting of lines per notch.
int WheelTarget(AreaState& state, short delta) {
  UINT lines = kDefaultWheelLines;
  SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0);
  state.wheelDelta += delta;
  const int notches = state.wheelDelta / WHEEL_DELTA;
  state.wheelDelta %= WHEEL_DELTA;
  const int step = lines == WHEEL_PAGESCROLL ? kAreaHeight
                                             : static_cast<int>(std::min(lines, 100u)) * kLinePitch;
  return state.position - notches * step;
}

LRESULT CALLBACK AreaProc(HWND area, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* created = new (std::nothrow) AreaState{};
    if (created == nullptr) return FALSE;
    SetWindowLongPtrW(area, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(created));
    return DefWindowProcW(area, message, wParam, lParam);
  }
  AreaState* state = StateOf(area);
  if (state == nullptr) return DefWindowProcW(area, message, wParam, lParam);
  switch (message) {
    case WM_NCDESTROY:
      SetWindowLongPtrW(area, GWLP_USERDATA, 0);
      delete state;
      break;
    case WM_VSCROLL:
      ScrollTo(area, *state, ScrollBarTarget(*state, LOWORD(wParam), HIWORD(wParam)));
      return 0;
    case WM_MOUSEWHEEL:
      // Never passed on: the dialog hands the wheel of its other controls here.
      ScrollTo(area, *state, WheelTarget(*state, GET_WHEEL_DELTA_WPARAM(wParam)));
      return 0;
    case WM_KEYDOWN:
      if (const int request = KeyRequest(wParam); request >= 0) {
        ScrollTo(area, *state, ScrollBarTarget(*state, static_cast<WORD>(request), 0));
        return 0;
      }
      break;
    case WM_GETDLGCODE:
      return DLGC_WANTARROWS;
    case WM_LBUTTONDOWN:
      if (state->scrolls) SetFocus(area);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(area, message, wParam, lParam);
}

// A line takes neither the focus nor a selection: a click leaves the focus
// where scrolling works, and the wheel over it scrolls the area.
LRESULT CALLBACK LineProc(HWND line, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND area = GetParent(line);
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
      if (TransactionAreaScrolls(area)) SetFocus(area);
      return 0;
    case WM_CONTEXTMENU:
      return 0;
    case WM_MOUSEWHEEL:
      return SendMessageW(area, message, wParam, lParam);
    default:
      return CallWindowProcW(editProc, line, message, wParam, lParam);
  }
}

HWND CreateLine(HWND area, const wchar_t* text, int width, HFONT font) {
  HWND line = CreateWindowExW(WS_EX_STATICEDGE | WS_EX_TOPMOST, L"EDIT", nullptr,
                              WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY, 0, 0, width,
                              kLineHeight, area, nullptr, ModuleInstance(), nullptr);
  if (line == nullptr) return nullptr;
  SendMessageW(line, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  editProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(line, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&LineProc)));
  SetWindowTextW(line, text);
  return line;
}
}  // namespace

bool RegisterTransactionArea() {
  WNDCLASSW area{};
  area.lpfnWndProc = &AreaProc;
  area.hInstance = ModuleInstance();
  area.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  area.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  area.lpszClassName = kAreaClass;
  return RegisterClassW(&area) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

void UnregisterTransactionArea() { UnregisterClassW(kAreaClass, ModuleInstance()); }

HWND CreateTransactionArea(HWND dialog, int id, int x, int y, int width,
                           const TransactionInfo& info, int count, HFONT font) {
  HWND area = CreateWindowExW(0, kAreaClass, nullptr, WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, x,
                              y, width, kAreaHeight, dialog,
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ModuleInstance(),
                              nullptr);
  if (area == nullptr) return nullptr;
  AreaState& state = *StateOf(area);
  state.id = id;
  for (int i = 0; i < std::clamp(count, 0, kMaxLines); ++i) {
    // The lines come from hashed data: never trust their terminator.
    wchar_t text[kLineCapacity];
    static_assert(sizeof text == sizeof info.Lines[i]);
    std::memcpy(text, info.Lines[i], sizeof text);
    text[kLineCapacity - 1] = L'\0';
    state.lines[i] = CreateLine(area, text, width, font);
    if (state.lines[i] == nullptr) {
      DestroyWindow(area);
      return nullptr;
    }
    ++state.count;
  }
  const int rowHeight = RowHeight(area, font);
  LayOutLines(area, state, rowHeight);
  if (state.contentHeight > kAreaHeight) {
    state.scrolls = true;
    SetWindowLongPtrW(area, GWL_STYLE, GetWindowLongPtrW(area, GWL_STYLE) | WS_TABSTOP);
    ShowScrollBar(area, SB_VERT, TRUE);
    LayOutLines(area, state, rowHeight);  // narrower beside the scroll bar
    SCROLLINFO bar{};
    bar.cbSize = sizeof bar;
    bar.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    bar.nMax = state.contentHeight - 1;
    bar.nPage = kAreaHeight;
    SetScrollInfo(area, SB_VERT, &bar, TRUE);
  } else {
    state.scrolledToEnd = true;
    SetWindowPos(area, nullptr, 0, 0, width, state.contentHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  return area;
}

int TransactionAreaHeight(HWND area) {
  const AreaState* state = StateOf(area);
  if (state == nullptr) return 0;
  return state->scrolls ? kAreaHeight : state->contentHeight;
}

bool TransactionAreaScrolls(HWND area) {
  const AreaState* state = StateOf(area);
  return state != nullptr && state->scrolls;
}

bool TransactionAreaScrolledToEnd(HWND area) {
  const AreaState* state = StateOf(area);
  return state != nullptr && state->scrolledToEnd;
}
}  // namespace vel
