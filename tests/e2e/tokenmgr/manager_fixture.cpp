// The manager's test fixture.
#include "tests/e2e/tokenmgr/manager_fixture.h"

#include "tests/e2e/tools/tool_process.h"
#include "tools/tokenmgr/resource_ids.h"

namespace vel::e2e {
namespace {
// Drives the manager through its own windows for the tests. StartService comes first, then Launch
// keeps the main window in main_, and the later steps press buttons, type PINs and poll the
// controls under that window. Waits that run out end in false or null, so the test decides whether
// to stop. The callback here takes the mouse highlight off list headings before a picture.
BOOL CALLBACK LeaveHeading(HWND child, LPARAM) {
  wchar_t name[32] = {};
  GetClassNameW(child, name, 32);
  if (lstrcmpW(name, L"SysHeader32") == 0) SendMessageW(child, WM_MOUSELEAVE, 0, 0);
  return TRUE;
}
}  // namespace

// Set in the test's own environment, which the manager copies when it is launched. A test that
// wants another wait must set it before Launch.
void ManagerFixture::SetUp() { SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000"); }

bool ManagerFixture::StartService(int tokens) {
  DevsvcOptions options;
  options.tokens = tokens;
  service_ = std::make_unique<DevsvcProcess>(options);
  return service_->Start();
}

HWND ManagerFixture::Launch(ManagerProcess::Environment environment) {
  // A second Launch in one test destroys the former ManagerProcess here, which ends a process
  // still running before the new one starts.
  manager_ = std::make_unique<ManagerProcess>(std::move(environment));
  main_ = manager_->Start() ? manager_->MainWindow() : nullptr;
  return main_;
}

std::wstring ManagerFixture::Shown(int id) const { return WindowText(GetDlgItem(main_, id)); }

bool ManagerFixture::WaitForShown(int id, const std::wstring& part) const {
  return WaitUntil([&] { return Shown(id).find(part) != std::wstring::npos; });
}

bool ManagerFixture::WaitForDetails() const {
  // The field is empty while a token is being read, so any text means the reading is done.
  return WaitUntil([&] { return !Shown(IDC_USER_PIN_STATE).empty(); });
}

HWND ManagerFixture::WaitForMessage(HWND owner, unsigned timeoutMs) const {
  return WaitForProcessDialog(manager_->Id(), owner, kMessageBoxText, timeoutMs);
}

bool ManagerFixture::AnswerDefaultPinQuestion(bool yes) {
  HWND question = WaitForMessage(main_);
  if (question == nullptr) return false;
  PostButton(question, yes ? IDYES : IDNO);
  // Waiting for the close keeps a following WaitForMessage from finding this same box.
  return WaitForClose(question);
}

HWND ManagerFixture::OpenPinDialog(int command) {
  PostButton(main_, command);
  return WaitForProcessDialog(manager_->Id(), main_, IDC_CURRENT_PIN);
}

void ManagerFixture::SubmitPins(HWND dialog, const std::string& current, const std::string& fresh,
                                const std::string& again) {
  TypeCharacters(GetDlgItem(dialog, IDC_CURRENT_PIN), current);
  TypeCharacters(GetDlgItem(dialog, IDC_NEW_PIN), fresh);
  TypeCharacters(GetDlgItem(dialog, IDC_AGAIN_PIN), again);
  PostButton(dialog, IDOK);
}

bool ManagerFixture::SavePicture(HWND window, const std::wstring& name) const {
  // The display's pointer rests where the window opens: the column heading
  // under it would be lit as if the customer pointed at it.
  EnumChildWindows(window, LeaveHeading, 0);
  // Painted by the window's own thread before this returns.
  RedrawWindow(window, nullptr, nullptr,
               RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_UPDATENOW | RDW_ALLCHILDREN);
  // A sent message returns only when the window's thread has handled it, so that thread has caught
  // up before the picture is taken.
  SendMessageW(window, WM_NULL, 0, 0);
  return SaveScreenshot(window, name);
}

int VerifyUserPin(const std::string& pin) {
  return RunTokenTool({"verify-user", "--pin-stdin"}, pin + "\n").exitCode;
}
}  // namespace vel::e2e
