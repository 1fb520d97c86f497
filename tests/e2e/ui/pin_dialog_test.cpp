// The PIN dialog as a user meets it: layout per language and line count,
// every transaction line shown whole (wrapped, and scrolled to before OK),
// captured typing, refused short PINs, blocked caret and clipboard keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ui.h"
#include "tests/e2e/ui/robot.h"
#include "ui/messages.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
// Opens the PIN dialog through EnterPin, works it with window messages as a user would, and checks
// what it shows and what it returns. RunPinDialog is the core of the tests: one function calls
// EnterPin while the other waits for the dialog and hands its windows to the test's robot lambda.
// The robot reads the transaction lines through helpers such as LineWindows and LinesInView, and
// its last step is to confirm or cancel. Only then does the test compare the result and PIN kept
// in PinRun. UiLanguage is state shared between tests, so it is set before the dialog opens.
constexpr int kEnglish = 3;
constexpr int kSimplifiedChinese = 1;
// From the top of one single-row line to the top of the next: 25 pixels of line and a gap of 5.
// Lines that wrap keep the gap but grow taller.
constexpr int kRowPitch = 30;
constexpr int kOneRowHeight = 25;

// Gives every index its own text, so a swapped or repeated line shows up: 0 gives "Field A:value
// 0", 6 gives "Field G:value 6". Past 9 the last character is no longer a digit.
std::wstring LineText(int i) {
  return L"Field " + std::wstring(1, static_cast<wchar_t>(L'A' + i)) + L":value " +
         std::wstring(1, static_cast<wchar_t>(L'0' + i));
}

std::vector<std::wstring> NumberedLines(int count) {
  std::vector<std::wstring> lines;
  for (int i = 0; i < count; ++i) lines.push_back(LineText(i));
  return lines;
}

// Zeroes the whole structure first, so that unused lines are empty. The count and the texts must
// fit the fixed arrays of TransactionInfo. An empty vector still gives a structure, with Count 0,
// which the dialog treats differently from a null pointer.
std::unique_ptr<TransactionInfo> MakeInfo(const std::vector<std::wstring>& lines) {
  auto info = std::make_unique<TransactionInfo>();
  std::memset(info.get(), 0, sizeof *info);
  info->Count = static_cast<int>(lines.size());
  // The extra character copies the terminator too.
  for (std::size_t i = 0; i < lines.size(); ++i)
    std::memcpy(info->Lines[i], lines[i].c_str(), (lines[i].size() + 1) * sizeof(wchar_t));
  return info;
}

std::unique_ptr<TransactionInfo> MakeInfo(int count) { return MakeInfo(NumberedLines(count)); }

// Returning TRUE keeps the enumeration going; FALSE would end it after the first window.
BOOL CALLBACK CollectChild(HWND window, LPARAM parameter) {
  reinterpret_cast<std::vector<HWND>*>(parameter)->push_back(window);
  return TRUE;
}

// EnumChildWindows returns only after the last callback, so passing the address of a local vector
// is fine. It also visits children of children.
std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(parent, &CollectChild, reinterpret_cast<LPARAM>(&children));
  return children;
}

HWND LinesArea(HWND dialog) { return GetDlgItem(dialog, IDC_TRANSACTION_LINES); }

// The line windows from the top down.
std::vector<HWND> LineWindows(HWND dialog) {
  // A dialog without transaction lines may have no such area. That counts as no lines, which is
  // what the layout test expects for a count of 0.
  HWND area = LinesArea(dialog);
  if (area == nullptr) return {};
  std::vector<HWND> lines = Children(area);
  // Enumeration follows the stacking order of the windows, not their place on screen, so they are
  // sorted to make index i the i-th line from the top.
  std::sort(lines.begin(), lines.end(),
            [](HWND a, HWND b) { return ChildRect(a).top < ChildRect(b).top; });
  return lines;
}

// The lines that lie wholly in the area's view.
std::vector<int> LinesInView(HWND area, const std::vector<HWND>& lines) {
  // The client rectangle leaves out the scroll bar and borders. A line cut off at either edge by
  // even one pixel does not count as shown.
  RECT view{};
  GetClientRect(area, &view);
  std::vector<int> shown;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const RECT line = ChildRect(lines[i]);
    if (line.top >= view.top && line.bottom <= view.bottom) shown.push_back(static_cast<int>(i));
  }
  return shown;
}

// Both ends are included: Range(2, 6) gives 2, 3, 4, 5, 6. When last is below first, the result is
// empty.
std::vector<int> Range(int first, int last) {
  std::vector<int> range;
  for (int i = first; i <= last; ++i) range.push_back(i);
  return range;
}

// The handle is only borrowed from the window, so callers must not delete it.
HFONT FontOf(HWND window) {
  return reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
}

int RowHeight(HWND line) {
  HDC dc = GetDC(line);
  // A fresh device context holds the system's default font, so the line's own font has to be
  // selected before measuring. The previous one is put back before the context is released.
  HGDIOBJ previous = SelectObject(dc, FontOf(line));
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, previous);
  ReleaseDC(line, dc);
  return metrics.tmHeight;
}

// For a multiline edit control this counts rows after wrapping, not just line breaks, and is 1
// even for an empty text.
int Rows(HWND line) { return static_cast<int>(SendMessageW(line, EM_GETLINECOUNT, 0, 0)); }

// Every character but spaces (which may hang at the end of a row) lies
// inside the line's formatting rectangle, whole.
void ExpectReadableWhole(HWND line) {
  const std::wstring text = WindowText(line);
  RECT format{};
  SendMessageW(line, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
  const int rowHeight = RowHeight(line);
  HDC dc = GetDC(line);
  HGDIOBJ previous = SelectObject(dc, FontOf(line));
  for (std::size_t c = 0; c < text.size(); ++c) {
    if (text[c] == L' ') continue;
    const LRESULT at = SendMessageW(line, EM_POSFROMCHAR, c, 0);
    // The position is packed into two 16-bit halves, which are signed: a character scrolled out to
    // the left or above has a negative coordinate. Without the cast to short, -5 would read as
    // 65531.
    const int x = static_cast<short>(LOWORD(at));
    const int y = static_cast<short>(HIWORD(at));
    SIZE size{};
    GetTextExtentPoint32W(dc, &text[c], 1, &size);
    EXPECT_TRUE(x >= format.left && x + size.cx <= format.right && y >= format.top &&
                y + rowHeight <= format.bottom)
        << "character " << c << " of \"" << std::string(text.begin(), text.end()) << "\" at " << x
        << "," << y;
  }
  SelectObject(dc, previous);
  ReleaseDC(line, dc);
}

// The starting result of -2 differs from both 0 (cancelled) and 1 (confirmed), so a run in which
// EnterPin gave no result cannot pass for either. The zeroed buffer lets tests see exactly which
// bytes were written.
struct PinRun {
  int result = -2;
  char pin[32]{};
};

// Opens the PIN dialog with info and lets robot act on it.
PinRun RunPinDialog(const TransactionInfo* info,
                    const std::function<void(HWND dialog, HWND field)>& robot) {
  PinRun run;
  RunWithRobot(
      [&](DWORD thread) {
        HWND dialog = WaitForDialog(thread, nullptr);
        ASSERT_NE(dialog, nullptr) << "PIN dialog not shown";
        robot(dialog, GetDlgItem(dialog, IDC_PIN_FIELD));
      },
      [&] { run.result = EnterPin(info, run.pin); });
  return run;
}

// Widens the name character by character, which is right only for plain ASCII names.
bool SaveDialog(HWND dialog, const std::string& name) {
  Sleep(300);  // let the dialog paint before it is captured
  return SaveScreenshot(dialog, L"pin_dialog_" + std::wstring(name.begin(), name.end()));
}

// Sets the language before each test because the layout cases change it and do not set it back.
// The parameterized fixtures do not derive from this class, so their tests set UiLanguage
// themselves.
class PinDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { UiLanguage = kEnglish; }
};

// Expected sizes and texts for one language and line count. A lineCount of 0 passes a structure
// without lines, while -1 passes a null pointer; the window size is the same, but the transaction
// group is visible only in the first case.
struct LayoutCase {
  const char* name;
  int language;
  int lineCount;  // -1: no TransactionInfo
  int width;
  int height;
  int fieldX;
  const wchar_t* title;
  const wchar_t* count;  // shown when the lines scroll
};

// GoogleTest finds this overload by the argument's type and prints the case name instead of the
// raw bytes of the structure.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class PinDialogLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PinDialogLayoutTest, SizesAndPlacesForLanguageAndLines) {
  const LayoutCase& c = GetParam();
  UiLanguage = static_cast<std::uint16_t>(c.language);
  std::unique_ptr<TransactionInfo> info = c.lineCount >= 0 ? MakeInfo(c.lineCount) : nullptr;
  const int lines = std::max(c.lineCount, 0);
  const bool scrolls = lines > 5;
  // At most five rows are visible, so the group stops growing there: 1 line gives 49, while 5 and
  // 7 lines both give 169. The controls below move down by the same amount, and the window is 141
  // pixels taller than the group: 190 for one line, 310 for five.
  const int groupHeight = lines > 0 ? kRowPitch * std::min(lines, 5) + 19 : 0;

  const PinRun run = RunPinDialog(info.get(), [&](HWND dialog, HWND field) {
    const SIZE size = WindowSize(dialog);
    EXPECT_EQ(size.cx, c.width);
    EXPECT_EQ(size.cy, c.height);
    EXPECT_EQ(WindowText(dialog), c.title);

    const RECT fieldRect = ChildRect(field);
    EXPECT_EQ(fieldRect.left, c.fieldX);
    EXPECT_EQ(fieldRect.top, groupHeight + 24);
    EXPECT_EQ(ChildRect(GetDlgItem(dialog, IDOK)).top, groupHeight + 64);
    EXPECT_EQ(ChildRect(GetDlgItem(dialog, IDC_PIN_GROUP)).top, groupHeight);

    HWND group = GetDlgItem(dialog, IDC_TRANSACTION_GROUP);
    EXPECT_EQ(IsWindowVisible(group) != FALSE, info != nullptr);
    if (info != nullptr) {
      EXPECT_EQ(WindowSize(group).cy, groupHeight);
    }
    const std::vector<HWND> windows = LineWindows(dialog);
    // Has to be an ASSERT, since the loop below indexes windows up to lines.
    ASSERT_EQ(static_cast<int>(windows.size()), lines);
    const int groupWidth = WindowSize(group).cx;
    // Beside the scroll bar the lines keep a gap of 4 pixels.
    const int scrollBar = scrolls ? GetSystemMetrics(SM_CXVSCROLL) + 4 : 0;
    for (int i = 0; i < lines; ++i) {
      EXPECT_EQ(WindowText(windows[i]), LineText(i));
      const RECT line = RectIn(windows[i], group);
      EXPECT_EQ(line.left, 8);
      EXPECT_EQ(line.top, 16 + kRowPitch * i);
      // 8 pixels of margin on each side, less the scroll bar and its gap when there is one.
      EXPECT_EQ(line.right - line.left, groupWidth - 16 - scrollBar);
      EXPECT_EQ(line.bottom - line.top, kOneRowHeight);
      const LONG style = GetWindowLongW(windows[i], GWL_STYLE);
      EXPECT_TRUE(style & ES_READONLY);
      EXPECT_TRUE(style & ES_MULTILINE);
      EXPECT_FALSE(style & ES_AUTOHSCROLL) << "a line that scrolls sideways instead of wrapping";
      RECT format{};
      SendMessageW(windows[i], EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
      EXPECT_GE(format.top, 5) << "formatting rectangle not moved down";
    }
    if (lines > 0) {
      EXPECT_EQ((GetWindowLongW(LinesArea(dialog), GWL_STYLE) & WS_VSCROLL) != 0, scrolls);
      EXPECT_EQ(LinesInView(LinesArea(dialog), windows), Range(0, std::min(lines, 5) - 1));
    }
    HWND count = GetDlgItem(dialog, IDC_TRANSACTION_COUNT);
    // The count label exists only when the lines scroll. Stopping here on a mismatch keeps the
    // checks below from using a null window.
    ASSERT_EQ(count != nullptr, scrolls);
    if (scrolls) {
      EXPECT_EQ(WindowText(count), c.count);
      EXPECT_TRUE(IsWindowVisible(count));
      const RECT countRect = ChildRect(count);
      const RECT groupRect = ChildRect(group);
      EXPECT_EQ(countRect.top, 0);
      EXPECT_LE(countRect.right, groupRect.right - 8);
      EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    }
    if (lines > 0) {
      EXPECT_TRUE(SaveDialog(dialog, c.name));
    }
    PostButton(dialog, IDCANCEL);
  });
  EXPECT_EQ(run.result, 0);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores. It also names the screenshot.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PinDialogLayoutTest,
    ::testing::Values(
        LayoutCase{"english_5_lines", kEnglish, 5, 310, 310, 183, L"Orlo USB Key", nullptr},
        LayoutCase{"english_1_line", kEnglish, 1, 310, 190, 183, L"Orlo USB Key", nullptr},
        LayoutCase{"english_0_lines", kEnglish, 0, 310, 141, 183, L"Orlo USB Key", nullptr},
        LayoutCase{"english_no_info", kEnglish, -1, 310, 141, 183, L"Orlo USB Key", nullptr},
        LayoutCase{"english_7_lines", kEnglish, 7, 310, 310, 183, L"Orlo USB Key", L"7 lines"},
        LayoutCase{"chinese_1_line", kSimplifiedChinese, 1, 290, 190, 158, L"OrloKavel", nullptr},
        LayoutCase{"chinese_5_lines", kSimplifiedChinese, 5, 290, 310, 158, L"OrloKavel", nullptr},
        LayoutCase{"chinese_7_lines", kSimplifiedChinese, 7, 290, 310, 158, L"OrloKavel",
                   L"共7条"},
        LayoutCase{"chinese_0_lines", kSimplifiedChinese, 0, 290, 141, 158, L"OrloKavel",
                   nullptr}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// Seven lines in a view of five leave two steps to scroll. The PIN typed first is long enough by
// itself, so OK can be disabled only because the last line has not been seen yet.
TEST_F(PinDialogTest, SevenLinesAreScrolledToTheLastBeforeOk) {
  const auto info = MakeInfo(7);
  const PinRun run = RunPinDialog(info.get(), [](HWND dialog, HWND field) {
    HWND area = LinesArea(dialog);
    HWND ok = GetDlgItem(dialog, IDOK);
    const std::vector<HWND> lines = LineWindows(dialog);
    ASSERT_EQ(lines.size(), 7u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(WindowText(lines[i]), LineText(i));

    TypeCharacters(field, "123456");
    EXPECT_FALSE(IsWindowEnabled(ok)) << "OK before the last line was in view";
    // A disabled button cannot be clicked, so the command goes straight to the dialog to check
    // that its handler refuses as well. SendMessageW returns only after the command is handled, so
    // the next check sees its effect.
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    EXPECT_TRUE(IsWindowVisible(dialog)) << "confirmed before the last line was in view";

    ScrollBar(area, SB_LINEDOWN);
    EXPECT_EQ(LinesInView(area, lines), Range(1, 5));
    EXPECT_FALSE(IsWindowEnabled(ok)) << "OK with the last line still out of view";
    ScrollBar(area, SB_LINEDOWN);
    EXPECT_EQ(LinesInView(area, lines), Range(2, 6));
    EXPECT_TRUE(IsWindowEnabled(ok)) << "OK still disabled at the last line";
    ScrollBar(area, SB_LINEDOWN);
    EXPECT_EQ(LinesInView(area, lines), Range(2, 6)) << "scrolled past the last line";
    EXPECT_TRUE(SaveDialog(dialog, "english_7_lines_scrolled"));

    // Having seen the last line once is enough: OK must stay enabled when that line leaves the
    // view again.
    ScrollBar(area, SB_TOP);
    EXPECT_EQ(LinesInView(area, lines), Range(0, 4));
    EXPECT_TRUE(IsWindowEnabled(ok)) << "scrolling back took OK away";
    PostButton(dialog, IDOK);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_STREQ(run.pin, "123456");
}

// Each way a user scrolls, through the messages the system sends for it.
struct ScrollWay {
  const char* name;
  std::function<void(HWND dialog, HWND field, HWND area)> scroll;
};

void PrintTo(const ScrollWay& c, std::ostream* out) { *out << c.name; }

class PinDialogScrollTest : public ::testing::TestWithParam<ScrollWay> {};

TEST_P(PinDialogScrollTest, ReachesTheLastLineAndEnablesOk) {
  UiLanguage = kEnglish;
  const auto info = MakeInfo(7);
  const PinRun run = RunPinDialog(info.get(), [](HWND dialog, HWND field) {
    HWND area = LinesArea(dialog);
    HWND ok = GetDlgItem(dialog, IDOK);
    TypeCharacters(field, "654321");
    EXPECT_FALSE(IsWindowEnabled(ok));
    GetParam().scroll(dialog, field, area);
    // Polled rather than checked once, because a way of scrolling may return before the dialog has
    // dealt with its messages.
    EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(ok) != FALSE; }))
        << "OK not enabled after scrolling";
    EXPECT_EQ(LinesInView(area, LineWindows(dialog)), Range(2, 6));
    PostButton(dialog, IDOK);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_STREQ(run.pin, "654321");
}

// Tab moves the focus through the dialog's controls to the lines; Page Down
// scrolls them.
void TabToLinesAndPageDown(HWND dialog, HWND, HWND area) {
  const DWORD thread = GetWindowThreadProcessId(dialog, nullptr);
  // The limit of 8 ends the search when Tab never reaches the lines; the ASSERT after the loop
  // then reports it.
  for (int tab = 0; tab < 8 && FocusedWindow(thread) != area; ++tab) {
    HWND focused = FocusedWindow(thread);
    PostKey(focused, VK_TAB);
    // The next round reads the focus again, so it must not start before this Tab has taken effect,
    // or a second Tab would go to the old control.
    ASSERT_TRUE(WaitUntil([&] { return FocusedWindow(thread) != focused; }));
  }
  ASSERT_EQ(FocusedWindow(thread), area) << "Tab never reaches the lines";
  PostKey(area, VK_NEXT);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, PinDialogScrollTest,
    ::testing::Values(
        ScrollWay{"scroll_bar_thumb",
                  [](HWND, HWND, HWND area) {
                    SCROLLINFO bar{};
                    bar.cbSize = sizeof bar;
                    bar.fMask = SIF_RANGE | SIF_PAGE;
                    ASSERT_TRUE(GetScrollInfo(area, SB_VERT, &bar));
                    // The furthest position a scroll bar reaches is nMax - nPage + 1, not nMax,
                    // because the page itself takes up part of the range. With nMax 209 and nPage
                    // 150, for instance, that is 60. The message carries the position in 16 bits,
                    // hence the WORD.
                    ScrollBar(area, SB_THUMBPOSITION,
                              static_cast<WORD>(bar.nMax - static_cast<int>(bar.nPage) + 1));
                  }},
        ScrollWay{"wheel_over_the_pin_field",
                  [](HWND, HWND field, HWND) { TurnWheel(field, 1); }},
        ScrollWay{"wheel_over_a_line",
                  [](HWND dialog, HWND, HWND) { TurnWheel(LineWindows(dialog)[0], 1); }},
        ScrollWay{"keyboard", &TabToLinesAndPageDown}),
    [](const ::testing::TestParamInfo<ScrollWay>& info) { return std::string(info.param.name); });

TEST_F(PinDialogTest, LongLinesWrapAndAreReadableWhole) {
  // Each text wraps for a different reason: ordinary words, a long run of spaces that could push
  // the second payee out of sight, and 60 digits with no place to break. The last one is short and
  // must stay on one row.
  const std::vector<std::wstring> texts = {
      L"Memo:invoice 2023-117 for the repair of the roof and the gutter, with the scaffold "
      L"standing for two weeks",
      L"Payee:Shop" + std::wstring(60, L' ') + L"Second Payee Ltd",
      L"Account:" + std::wstring(60, L'7'),
      L"Amount:100.00",
  };
  const auto info = MakeInfo(texts);
  const PinRun run = RunPinDialog(info.get(), [&](HWND dialog, HWND) {
    const std::vector<HWND> lines = LineWindows(dialog);
    ASSERT_EQ(lines.size(), texts.size());
    int content = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(WindowText(lines[i]), texts[i]);
      const int rows = Rows(lines[i]);
      // True for all lines but the last, which is the only one that fits on a single row.
      EXPECT_EQ(rows > 1, i + 1 < lines.size()) << "line " << i;
      const RECT line = ChildRect(lines[i]);
      // The first row has the usual 25 pixels and each further row adds one font height: three
      // rows at a height of 13 make 51.
      EXPECT_EQ(line.bottom - line.top, kOneRowHeight + (rows - 1) * RowHeight(lines[i]))
          << "line " << i << " is not as tall as its " << rows << " rows";
      if (i > 0) {
        EXPECT_EQ(line.top, ChildRect(lines[i - 1]).bottom + 5) << "line " << i;
      }
      ExpectReadableWhole(lines[i]);
      content += line.bottom - line.top + 5;
    }
    HWND group = GetDlgItem(dialog, IDC_TRANSACTION_GROUP);
    // A single-row line adds 30 to content, so this is the layout test's rule applied to real
    // heights: the group grows with its content up to 150 and then scrolls.
    EXPECT_EQ(WindowSize(group).cy, std::min(content, 5 * kRowPitch) + 19);
    EXPECT_TRUE(SaveDialog(dialog, "long_lines"));
    ScrollBar(LinesArea(dialog), SB_BOTTOM);
    // Tall lines make the number in view hard to predict, so only the last entry is checked. The
    // indices are in ascending order, which makes back() the lowest line shown.
    const std::vector<int> inView = LinesInView(LinesArea(dialog), lines);
    ASSERT_FALSE(inView.empty());
    EXPECT_EQ(inView.back(), static_cast<int>(lines.size()) - 1) << "the last line out of view";
    EXPECT_TRUE(SaveDialog(dialog, "long_lines_scrolled"));
    PostButton(dialog, IDCANCEL);
  });
  EXPECT_EQ(run.result, 0);
}

// The field shows only asterisks, so the characters behind them can be checked only through the
// returned PIN. Typing "abc", a backspace and "1234" must give "ab1234"; a backspace that removed
// just the asterisk would leave the "c" in it.
TEST_F(PinDialogTest, TypedCharactersAreCapturedAndShownAsAsterisks) {
  const PinRun run = RunPinDialog(nullptr, [](HWND dialog, HWND field) {
    TypeCharacters(field, "\b");
    EXPECT_EQ(WindowText(field), L"") << "backspace on an empty field";
    TypeCharacters(field, "abc");
    EXPECT_EQ(WindowText(field), L"***");
    TypeCharacters(field, "\b");
    EXPECT_EQ(WindowText(field), L"**");
    EXPECT_EQ(CaretPosition(field), 2);
    TypeCharacters(field, "1234");
    EXPECT_EQ(WindowText(field), L"******");
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    PostButton(dialog, IDOK);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_STREQ(run.pin, "ab1234");
}

// 15 characters is the longest PIN and is still accepted. The sixteenth, "F", is dropped without
// clearing or refusing the rest.
TEST_F(PinDialogTest, SixteenthCharacterIsIgnored) {
  const PinRun run = RunPinDialog(nullptr, [](HWND dialog, HWND field) {
    TypeCharacters(field, "0123456789ABCDEF");
    EXPECT_EQ(WindowText(field), std::wstring(15, L'*'));
    PostButton(dialog, IDOK);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_STREQ(run.pin, "0123456789ABCDE");  // no terminator written: the rest stays zero
}

// Types a second PIN after the refusal to show that the hidden characters were cleared along with
// the asterisks. A leftover "12345" would give "12345654321", whose 11 characters are a valid
// length, so only the final comparison would reveal it.
TEST_F(PinDialogTest, ShortPinIsRefusedAndTheFieldEmptied) {
  const PinRun run = RunPinDialog(nullptr, [](HWND dialog, HWND field) {
    TypeCharacters(field, "12345");
    PostButton(dialog, IDOK);
    HWND box = WaitForDialog(GetWindowThreadProcessId(dialog, nullptr), dialog);
    ASSERT_NE(box, nullptr) << "no message for a short PIN";
    EXPECT_EQ(WindowText(box), L"Prompt");
    EXPECT_EQ(MessageBoxText(box), L"Prompt:The length of password is between 6 and 15!");
    Sleep(300);  // let the box paint before it is captured
    EXPECT_LT(DarkShare(box), 0.2) << "the box is not painted";
    EXPECT_TRUE(SaveScreenshot(box, L"pin_length_warning"));
    PostButton(box, IDOK);
    // The message box must be gone before typing goes on, because the dialog is blocked while the
    // box is open.
    ASSERT_TRUE(WaitForClose(box));

    EXPECT_TRUE(IsWindow(dialog)) << "the dialog stays open";
    EXPECT_EQ(WindowText(field), L"");
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    TypeCharacters(field, "654321");
    PostButton(dialog, IDOK);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_STREQ(run.pin, "654321") << "the refused characters were not cleared";
}

TEST_F(PinDialogTest, CaretKeysMouseAndClipboardHaveNoEffect) {
  // Puts real text on the clipboard before the dialog opens; with an empty clipboard the paste
  // checks below would pass without proving anything.
  OpenClipboard(nullptr);
  EmptyClipboard();
  // Clipboard data must be in movable memory. The size includes the terminator, and once
  // SetClipboardData succeeds the system owns the block, so it is not freed here.
  HGLOBAL clip = GlobalAlloc(GMEM_MOVEABLE, sizeof L"pasted");
  std::memcpy(GlobalLock(clip), L"pasted", sizeof L"pasted");
  GlobalUnlock(clip);
  SetClipboardData(CF_UNICODETEXT, clip);
  CloseClipboard();

  const PinRun run = RunPinDialog(nullptr, [](HWND dialog, HWND field) {
    TypeCharacters(field, "abc");
    for (UINT key : {VK_LEFT, VK_UP, VK_RIGHT, VK_DOWN}) {
      PressKey(field, key);
      EXPECT_EQ(CaretPosition(field), 3) << "key " << key;
    }
    ClickAt(field, 1, 1);
    EXPECT_EQ(CaretPosition(field), 3) << "the mouse placed the caret";
    // Delete does nothing at the end of a text, so Home comes first: if it moved the caret, Delete
    // would then remove an asterisk.
    PressKey(field, VK_HOME);
    PressKey(field, VK_DELETE);
    EXPECT_EQ(WindowText(field), L"***") << "Delete removed an asterisk";

    // Control+V as the message loop delivers it: the key, then character 0x16,
    // which a PIN cannot hold.
    PressKey(field, 'V');
    TypeCharacters(field, "\x16");
    EXPECT_EQ(WindowText(field), L"***")
        << "the clipboard or a control character reached the field";
    // The edit control's own paste, as its context menu and Shift+Insert send it.
    SendMessageW(field, WM_PASTE, 0, 0);
    EXPECT_EQ(WindowText(field), L"***") << "a paste reached the field";
    // The backspace must take the "c" and the new characters must go to the end, giving "abxyz1".
    // A moved caret or a pasted character that the asterisks did not show would change that
    // result.
    TypeCharacters(field, "\b");
    EXPECT_EQ(WindowText(field), L"**");
    TypeCharacters(field, "xyz1");
    PostButton(dialog, IDOK);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_STREQ(run.pin, "abxyz1");
}

struct CancelCase {
  const char* name;
  std::function<void(HWND dialog, HWND field)> cancel;
};

void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class PinDialogCancelTest : public ::testing::TestWithParam<CancelCase> {};

TEST_P(PinDialogCancelTest, CancelGivesZeroAndNoPin) {
  UiLanguage = kEnglish;
  const CancelCase& c = GetParam();
  // The temporary from MakeInfo lives until the end of this whole statement, so the pointer stays
  // valid while the dialog is open. The PIN typed is long enough to be accepted, which makes a
  // leak into the buffer visible.
  const PinRun run = RunPinDialog(MakeInfo(2).get(), [&](HWND dialog, HWND field) {
    TypeCharacters(field, "123456");
    c.cancel(dialog, field);
    EXPECT_TRUE(WaitForClose(dialog));
  });
  EXPECT_EQ(run.result, 0);
  // Compares all 32 bytes; a string comparison would stop at the first zero and miss anything
  // written after it.
  EXPECT_EQ(std::string(run.pin, sizeof run.pin), std::string(sizeof run.pin, '\0'));
}

// Escape is posted, not sent, so that it passes through the message loop, where dialog keys are
// handled; a sent message would go directly to the field. SC_CLOSE is the command that the title
// bar's close button produces.
INSTANTIATE_TEST_SUITE_P(
    Ways, PinDialogCancelTest,
    ::testing::Values(
        CancelCase{"button", [](HWND dialog, HWND) { PostButton(dialog, IDCANCEL); }},
        CancelCase{"escape",
                   [](HWND, HWND field) { PostMessageW(field, WM_KEYDOWN, VK_ESCAPE, 1); }},
        CancelCase{"close", [](HWND dialog, HWND) {
                     PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
                   }}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });
}  // namespace
}  // namespace vel::e2e
