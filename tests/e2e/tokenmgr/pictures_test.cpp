// Pictures of the manager as its customer sees it, in build/win/artifacts:
// the main window on a token with certificates (one of them about to
// expire) and the PIN change dialog, in the language of this process's
// locale (the manager inherits it): English, or Chinese under zh_CN.
#include <gtest/gtest.h>

#include "tests/e2e/tokenmgr/manager_fixture.h"
#include "tests/e2e/tokenmgr/token_setup.h"
#include "tests/e2e/tools/tool_process.h"
#include "tools/tokenmgr/resource_ids.h"

namespace vel::e2e {
namespace {
constexpr LCID kSimplifiedChina = 0x0804;

struct Picture {
  const wchar_t* name;
  const wchar_t* title;
  const wchar_t* expiring;  // the state of the certificate about to expire
};
constexpr Picture kEnglish = {L"en", L"Token Manager", L"Expires in 10 days"};
constexpr Picture kChinese = {L"zh", L"USB Key\x7ba1\x7406\x5de5\x5177",
                              L"10\x5929\x540e\x8fc7\x671f"};

class TokenManagerPictures : public ManagerFixture {};

TEST_F(TokenManagerPictures, MainWindowAndPinDialogInTheLanguageOfTheLocale) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(PutCertificate(
      kServedContainer,
      SelfSignedCertificate(L"C=CN, O=Orlo Bank, OU=Retail, CN=Zhang Wei", 30, 730), false));
  ASSERT_TRUE(PutCertificate(
      kServedContainer,
      SelfSignedCertificate(L"C=CN, O=Orlo Bank, CN=Zhang Wei Encryption", 355, 365), true));
  ASSERT_EQ(RunTokenTool({"create-container", "Backup"}).exitCode, 0);

  const Picture& picture = GetSystemDefaultLCID() == kSimplifiedChina ? kChinese : kEnglish;
  ASSERT_NE(Launch(), nullptr);
  ASSERT_TRUE(AnswerDefaultPinQuestion(false));
  HWND certificates = GetDlgItem(main_, IDC_CERT_LIST);
  ASSERT_TRUE(WaitUntil([&] { return ListViewRows(certificates).size() == 3; }));
  EXPECT_EQ(WindowText(main_), picture.title);
  EXPECT_EQ(ListViewRows(certificates)[1][4], picture.expiring);
  ASSERT_TRUE(WaitForDetails());
  EXPECT_TRUE(SavePicture(main_, std::wstring(L"tokenmgr_main_") + picture.name));

  HWND dialog = OpenPinDialog(IDC_CHANGE_PIN);
  ASSERT_NE(dialog, nullptr);
  TypeCharacters(GetDlgItem(dialog, IDC_CURRENT_PIN), "123456");
  TypeCharacters(GetDlgItem(dialog, IDC_NEW_PIN), "Wv4pRt9x");
  TypeCharacters(GetDlgItem(dialog, IDC_AGAIN_PIN), "Wv4pRt9x");
  EXPECT_TRUE(SavePicture(dialog, std::wstring(L"tokenmgr_pin_change_") + picture.name));
  PostButton(dialog, IDCANCEL);
  EXPECT_TRUE(WaitForClose(dialog));
  EXPECT_TRUE(Manager().Close());
}
}  // namespace
}  // namespace vel::e2e
