// A device service and the manager on it, and the steps the tests take in
// the manager's windows as its customer would.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/tokenmgr/manager_process.h"

namespace vel::e2e {
class ManagerFixture : public testing::Test {
 protected:
  void SetUp() override;

  bool StartService(int tokens = 1);
  DevsvcProcess& Service() { return *service_; }
  // Starts the manager and waits for its main window (kept in main_).
  HWND Launch(ManagerProcess::Environment environment = {});
  ManagerProcess& Manager() { return *manager_; }

  std::wstring Shown(int id) const;
  bool WaitForShown(int id, const std::wstring& part) const;
  // Until the user PIN's state of a token is shown.
  bool WaitForDetails() const;
  // A message box owned by the window, with its text.
  HWND WaitForMessage(HWND owner, unsigned timeoutMs = kRobotTimeoutMs) const;
  // The question about the delivered PIN, answered Yes or No; false when it
  // did not come.
  bool AnswerDefaultPinQuestion(bool yes);
  // The PIN change dialog after the main window's command.
  HWND OpenPinDialog(int command);
  // Types the three PINs into the dialog's fields and presses OK.
  void SubmitPins(HWND dialog, const std::string& current, const std::string& fresh,
                  const std::string& again);

  // The window painted whole, then saved as the artifact name.png.
  bool SavePicture(HWND window, const std::wstring& name) const;

  HWND main_ = nullptr;

 private:
  std::unique_ptr<DevsvcProcess> service_;
  std::unique_ptr<ManagerProcess> manager_;
};

// tokentool verify-user with the PIN: its exit code (0 verified, 5 wrong).
int VerifyUserPin(const std::string& pin);
}  // namespace vel::e2e
