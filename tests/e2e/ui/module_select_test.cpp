// The real module: Vel_SelectDev exported by velcsp.dll, its dialog from the
// module's own resources in the language of a Chinese locale, over devsvc.exe
// with two tokens on the real pipe.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
using SelectDevFunction = int(WINAPI*)(char*, int*);

// The serials of the service's listing ("name<TAB>state<TAB>serial" lines).
std::vector<std::string> ListedSerials(const std::string& listing) {
  std::vector<std::string> serials;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // The serial is whatever follows the last tab, so tabs earlier in the line do no harm; a line
    // without a tab adds nothing.
    const std::size_t tab = line.rfind('\t');
    if (tab != std::string::npos) serials.push_back(line.substr(tab + 1));
  }
  return serials;
}

// Here text is the short string from the list box and tail the full serial, so the dialog may show
// just the end of a serial. Empty text counts as a mismatch, since a blank line would otherwise
// match every serial.
bool EndsWith(const std::wstring& text, const std::string& tail) {
  return !text.empty() && tail.size() >= text.size() &&
         std::wstring(tail.end() - text.size(), tail.end()) == text;
}

TEST(ModuleSelectDevTest, ChineseDialogFromTheModuleReturnsTheChosenToken) {
  DevsvcOptions options;
  options.tokens = 2;
  DevsvcProcess service(options);
  ASSERT_TRUE(service.Start());
  const std::optional<std::string> listing = service.Control("list");
  ASSERT_TRUE(listing.has_value());
  const std::vector<std::string> serials = ListedSerials(*listing);
  // The robot indexes serials with 0 and 1, so a different count has to stop the test here.
  ASSERT_EQ(serials.size(), 2u) << *listing;

  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
  HMODULE module = LoadLibraryW((ProgramDirectory() + L"velcsp.dll").c_str());
  ASSERT_NE(module, nullptr);
  const auto selectDev = reinterpret_cast<SelectDevFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "Vel_SelectDev")));
  ASSERT_NE(selectDev, nullptr);

  // The name and result start with values that differ from the expected ones, so a call that
  // writes nothing fails the checks at the end.
  char name[256] = "caller's name";
  int length = -7;
  int result = -2;
  // A failed ASSERT inside the robot leaves just that lambda; RunWithRobot then cancels the
  // dialog, so selectDev still returns.
  RunWithRobot(
      [&](DWORD thread) {
        HWND dialog = WaitForDialog(thread, nullptr);
        ASSERT_NE(dialog, nullptr) << "selection dialog not shown";
        EXPECT_EQ(WindowText(dialog), L"请选择设备");
        EXPECT_EQ(WindowText(GetDlgItem(dialog, IDOK)), L"确定");
        HWND list = GetDlgItem(dialog, IDC_DEVICE_LIST);
        ASSERT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 2);
        for (int i = 0; i < 2; ++i) {
          wchar_t line[128]{};
          SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(line));
          EXPECT_TRUE(EndsWith(line, serials[i])) << "line " << i << " is not the serial of token " << i;
        }
        SendMessageW(list, LB_SETCURSEL, 1, 0);
        // LB_SETCURSEL changes the selection without notifying the parent, so the notification a
        // real click causes is sent by hand.
        SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_DEVICE_LIST, LBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(list));
        PostButton(dialog, IDOK);
      },
      [&] { result = selectDev(name, &length); });

  EXPECT_EQ(result, 0);
  EXPECT_STREQ(name, "VEL USB Token 1");
  FreeLibrary(module);
}
}  // namespace
}  // namespace vel::e2e
