// The wait dialog around key-pair generation: on screen only between open
// and close, with its message.
#include <gtest/gtest.h>

#include "platform/ui.h"
#include "tests/e2e/ui/robot.h"
#include "ui/messages.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
constexpr int kEnglish = 3;

TEST(WaitDialogTest, OpenOnlyBetweenOpenAndClose) {
  UiLanguage = kEnglish;
  WindowRef dialog = nullptr;
  ASSERT_EQ(OpenWaitDialog(&dialog), 1);
  HWND window = static_cast<HWND>(dialog);
  ASSERT_TRUE(IsWindow(window));
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(WindowText(GetDlgItem(window, IDC_WAIT_TEXT)),
            L"Generating the Key Pair, Please wait......");
  EXPECT_EQ(GetWindow(window, GW_OWNER), nullptr);
  // No message loop runs while the token works: the window is painted at once.
  EXPECT_LT(DarkShare(window), 0.2) << "the wait window is not painted";
  EXPECT_TRUE(SaveScreenshot(window, L"wait_dialog"));
  EXPECT_EQ(CloseWaitDialog(dialog), 1);
  EXPECT_FALSE(IsWindow(window));
}
}  // namespace
}  // namespace vel::e2e
