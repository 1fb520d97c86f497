// The PIN dialog as a user meets it: layout per language and line count,
// captured typing, refused short PINs, blocked caret and clipboard keys.
#include <gtest/gtest.h>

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
// These are values for the global UiLanguage, which the dialog reads; set it before the dialog
// opens.
constexpr int kEnglish = 3;
constexpr int kSimplifiedChinese = 1;

// Builds zeroed info whose line i reads "Field A:value 0", "Field B:value 1" and so on. Count
// keeps the requested number, while the loop writes 64 lines at most.
std::unique_ptr<TransactionInfo> MakeInfo(int count) {
  auto info = std::make_unique<TransactionInfo>();
  std::memset(info.get(), 0, sizeof *info);
  info->Count = count;
  for (int i = 0; i < count && i < 64; ++i) {
    const std::u16string line = u"Field " + std::u16string(1, u'A' + i) + u":value " +
                                std::u16string(1, u'0' + i);
    // The extra unit copies the terminator: "Field A:value 0" has 15 characters, so 16 units or 32
    // bytes are copied.
    std::memcpy(info->Lines[i], line.c_str(), (line.size() + 1) * sizeof(char16_t));
  }
  return info;
}

// Must build the same text as MakeInfo, in wide characters, because the layout test compares the
// two.
std::wstring LineText(int i) {
  return L"Field " + std::wstring(1, L'A' + i) + L":value " + std::wstring(1, L'0' + i);
}

BOOL CALLBACK CollectChild(HWND window, LPARAM parameter) {
  reinterpret_cast<std::vector<HWND>*>(parameter)->push_back(window);
  return TRUE;
}

// The result keeps the order of enumeration, and the layout test relies on it when it takes entry
// i for line i.
std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  EnumChildWindows(parent, &CollectChild, reinterpret_cast<LPARAM>(&children));
  return children;
}

// The start value -2 is neither the 0 of a cancel nor the 1 of an accepted PIN. The zeroed buffer
// matters too: the dialog adds no terminator, so the zeros after the characters end the string.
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
        // Leaves the lambda before robot can be called with null handles; EnterPin has then still
        // to return by itself or through the cleanup in RunWithRobot.
        ASSERT_NE(dialog, nullptr) << "PIN dialog not shown";
        robot(dialog, GetDlgItem(dialog, IDC_PIN_FIELD));
      },
      [&] { run.result = EnterPin(info, run.pin); });
  return run;
}

// UiLanguage is global and keeps the value of the previous test, so it is set again before each
// one. The parameterized tests do not use this fixture and set it themselves.
class PinDialogTest : public ::testing::Test {
 protected:
  void SetUp() override { UiLanguage = kEnglish; }
};

// One row of expected geometry. lineCount is what the caller asks for and shownLines what appears:
// 7 requested lines show 5. The name also becomes part of the test name and the screenshot file
// name, so keep it to letters, digits and underscores.
struct LayoutCase {
  const char* name;
  int language;
  int lineCount;  // -1: no TransactionInfo
  int width;
  int height;
  int fieldX;
  int shownLines;
  const wchar_t* title;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

class PinDialogLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PinDialogLayoutTest, SizesAndPlacesForLanguageAndLines) {
  const LayoutCase& c = GetParam();
  UiLanguage = static_cast<std::uint16_t>(c.language);
  // A count of 0 and no info at all are different inputs: both show no lines, but the transaction
  // group is visible only in the first case.
  std::unique_ptr<TransactionInfo> info = c.lineCount >= 0 ? MakeInfo(c.lineCount) : nullptr;
  // Each line takes 30 pixels and the group 19 more: 5 lines give 169, 1 line gives 49. The rows
  // agree with this, as 141 + 169 = 310 and 141 + 49 = 190. Everything below the group moves down
  // by the same amount, so with 5 lines the field is expected at 169 + 24 = 193.
  const int groupHeight = c.shownLines > 0 ? 30 * c.shownLines + 19 : 0;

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
    const std::vector<HWND> lines = Children(group);
    // Has to be an ASSERT, as the loop below indexes lines up to shownLines.
    ASSERT_EQ(static_cast<int>(lines.size()), c.shownLines);
    if (info != nullptr) {
      EXPECT_EQ(WindowSize(group).cy, groupHeight);
    }
    for (int i = 0; i < c.shownLines; ++i) {
      EXPECT_EQ(WindowText(lines[i]), LineText(i));
      // Tops run 16, 46, 76 and so on, down to 136 for the fifth line.
      EXPECT_EQ(ChildRect(lines[i]).top, 16 + 30 * i);
      EXPECT_TRUE(GetWindowLongW(lines[i], GWL_STYLE) & ES_READONLY);
      RECT format{};
      SendMessageW(lines[i], EM_GETRECT, 0, reinterpret_cast<LPARAM>(&format));
      EXPECT_GE(format.top, 5) << "formatting rectangle not moved down";
    }
    if (c.shownLines > 0) {
      Sleep(300);  // let the dialog paint before it is captured
      // SaveScreenshot returns false without VEL_ARTIFACTS_DIR, so the cases with lines need that
      // variable set. The name is widened character by character, which suits plain ASCII.
      EXPECT_TRUE(SaveScreenshot(dialog, std::wstring(L"pin_dialog_") +
                                             std::wstring(c.name, c.name + strlen(c.name))));
    }
    PostButton(dialog, IDCANCEL);
  });
  EXPECT_EQ(run.result, 0);
}

// The pairs of 1 and 7 lines show the limit of 5 in both languages, and the lambda at the end
// names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PinDialogLayoutTest,
    ::testing::Values(
        LayoutCase{"english_7_lines", kEnglish, 7, 310, 310, 183, 5, L"Orlo USB Key"},
        LayoutCase{"english_1_line", kEnglish, 1, 310, 190, 183, 1, L"Orlo USB Key"},
        LayoutCase{"english_0_lines", kEnglish, 0, 310, 141, 183, 0, L"Orlo USB Key"},
        LayoutCase{"english_no_info", kEnglish, -1, 310, 141, 183, 0, L"Orlo USB Key"},
        LayoutCase{"chinese_1_line", kSimplifiedChinese, 1, 290, 190, 158, 1, L"OrloKavel"},
        LayoutCase{"chinese_7_lines", kSimplifiedChinese, 7, 290, 310, 158, 5, L"OrloKavel"},
        LayoutCase{"chinese_0_lines", kSimplifiedChinese, 0, 290, 141, 158, 0, L"OrloKavel"}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST_F(PinDialogTest, TypedCharactersAreCapturedAndShownAsAsterisks) {
  const PinRun run = RunPinDialog(nullptr, [](HWND dialog, HWND field) {
    TypeCharacters(field, "\b");
    EXPECT_EQ(WindowText(field), L"") << "backspace on an empty field";
    TypeCharacters(field, "abc");
    EXPECT_EQ(WindowText(field), L"***");
    // Backspace must drop the captured character along with its asterisk: "abc" becomes "ab", and
    // "1234" then makes "ab1234", six characters and so just long enough to be accepted.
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

TEST_F(PinDialogTest, SixteenthCharacterIsIgnored) {
  const PinRun run = RunPinDialog(nullptr, [](HWND dialog, HWND field) {
    // Sixteen characters are typed and 15 asterisks expected, so the final F must be missing from
    // the PIN as well.
    TypeCharacters(field, "0123456789ABCDEF");
    EXPECT_EQ(WindowText(field), std::wstring(15, L'*'));
    PostButton(dialog, IDOK);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_STREQ(run.pin, "0123456789ABCDE");  // no terminator written: the rest stays zero
}

TEST_F(PinDialogTest, ShortPinIsRefusedAndTheFieldEmptied) {
  const PinRun run = RunPinDialog(nullptr, [](HWND dialog, HWND field) {
    TypeCharacters(field, "12345");
    PostButton(dialog, IDOK);
    // Passing the dialog as owner matters: the PIN dialog is itself a visible dialog of this
    // thread, and a search without an owner could return it instead of the box.
    HWND box = WaitForDialog(GetWindowThreadProcessId(dialog, nullptr), dialog);
    ASSERT_NE(box, nullptr) << "no message for a short PIN";
    EXPECT_EQ(WindowText(box), L"Prompt");
    EXPECT_EQ(MessageBoxText(box), L"Prompt:The length of password is between 6 and 15!");
    Sleep(300);  // let the box paint before it is captured
    EXPECT_LT(DarkShare(box), 0.2) << "the box is not painted";
    EXPECT_TRUE(SaveScreenshot(box, L"pin_length_warning"));
    PostButton(box, IDOK);
    ASSERT_TRUE(WaitForClose(box));

    EXPECT_TRUE(IsWindow(dialog)) << "the dialog stays open";
    EXPECT_EQ(WindowText(field), L"");
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    // This PIN differs from the first one, so refused characters left in the buffer would show up
    // in the result, for instance as "12345654321".
    TypeCharacters(field, "654321");
    PostButton(dialog, IDOK);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_STREQ(run.pin, "654321") << "the refused characters were not cleared";
}

TEST_F(PinDialogTest, CaretKeysMouseAndClipboardHaveNoEffect) {
  // The clipboard is given real text first; with an empty one, a paste that got through would
  // change nothing and go unnoticed.
  OpenClipboard(nullptr);
  EmptyClipboard();
  HGLOBAL clip = GlobalAlloc(GMEM_MOVEABLE, sizeof L"pasted");
  std::memcpy(GlobalLock(clip), L"pasted", sizeof L"pasted");
  GlobalUnlock(clip);
  // On success the system owns the memory block, so it is not freed here.
  SetClipboardData(CF_UNICODETEXT, clip);
  CloseClipboard();

  const PinRun run = RunPinDialog(nullptr, [](HWND dialog, HWND field) {
    TypeCharacters(field, "abc");
    for (UINT key : {VK_LEFT, VK_UP, VK_RIGHT, VK_DOWN}) {
      PressKey(field, key);
      EXPECT_EQ(CaretPosition(field), 3) << "key " << key;
    }
    // The point lies near the top left corner of the field, where an ordinary edit control would
    // put the caret close to the start.
    ClickAt(field, 1, 1);
    EXPECT_EQ(CaretPosition(field), 3) << "the mouse placed the caret";
    // Home comes first because Delete at the end of the text has nothing to remove; only a caret
    // that moved would let it take an asterisk.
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
    // Typing still has to work after the blocked input: "abc" loses its c, and "xyz1" completes
    // "abxyz1".
    TypeCharacters(field, "\b");
    EXPECT_EQ(WindowText(field), L"**");
    TypeCharacters(field, "xyz1");
    PostButton(dialog, IDOK);
  });
  EXPECT_EQ(run.result, 1);
  EXPECT_STREQ(run.pin, "abxyz1");
}

// The cancel function only starts the closing; the test itself waits for the dialog to go.
struct CancelCase {
  const char* name;
  std::function<void(HWND dialog, HWND field)> cancel;
};

void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class PinDialogCancelTest : public ::testing::TestWithParam<CancelCase> {};

// Six characters are enough for OK to accept, so an empty result comes from the cancel and not
// from a PIN that is too short.
TEST_P(PinDialogCancelTest, CancelGivesZeroAndNoPin) {
  UiLanguage = kEnglish;
  const CancelCase& c = GetParam();
  // The temporary info lives until the end of this full expression, so the pointer stays valid for
  // as long as the dialog runs.
  const PinRun run = RunPinDialog(MakeInfo(2).get(), [&](HWND dialog, HWND field) {
    TypeCharacters(field, "123456");
    c.cancel(dialog, field);
    // Wait here, before the robot returns: RunWithRobot cancels whatever is still open, which
    // would hide a way of closing that has no effect.
    EXPECT_TRUE(WaitForClose(dialog));
  });
  EXPECT_EQ(run.result, 0);
  // Compares all 32 bytes, since a string comparison would stop at the first zero and miss
  // characters behind it.
  EXPECT_EQ(std::string(run.pin, sizeof run.pin), std::string(sizeof run.pin, '\0'));
}

// Escape is posted to the field rather than sent, because a posted key passes through the dialog's
// message loop, where dialog keys are translated into a cancel.
INSTANTIATE_TEST_SUITE_P(
    Ways, PinDialogCancelTest,
    ::testing::Values(
        CancelCase{"button", [](HWND dialog, HWND) { PostButton(dialog, IDCANCEL); }},
        CancelCase{"escape",
                   [](HWND, HWND field) { PostMessageW(field, WM_KEYDOWN, VK_ESCAPE, 1); }},
        CancelCase{"close", [](HWND dialog, HWND) {
                     // This is the command that the close button in the title bar produces.
                     PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
                   }}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });
}  // namespace
}  // namespace vel::e2e
