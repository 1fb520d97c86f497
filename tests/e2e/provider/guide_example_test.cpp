// The integrator's guide's worked example (docs/examples/sign_transaction.c),
// run as the program it is: on a blank token it makes the key set and the
// signature pair, then signs the transaction text after the PIN dialog showed
// its lines, and verifies the signature.
#include "tests/e2e/provider/advapi32_fixture.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
// The next PIN dialog of the thread; the wait window of a key generation,
// which comes and goes by itself, is passed over.
HWND WaitForPinDialog(DWORD thread) {
  for (int windows = 0; windows < 4; ++windows) {
    HWND dialog = WaitForDialog(thread, nullptr);
    if (dialog == nullptr || GetDlgItem(dialog, IDC_PIN_FIELD) != nullptr) return dialog;
    WaitForClose(dialog, 60000);
  }
  return nullptr;
}

TEST_F(Advapi32Test, TheGuidesExampleSignsAndVerifies) {
  std::wstring command = L"\"" + ProgramDirectory() + L"sign_transaction.exe\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process))
      << GetLastError();
  std::vector<std::vector<std::wstring>> shown;
  // The key generation's dialog, then the signature's with its lines.
  for (int dialog = 0; dialog < 2; ++dialog) {
    HWND window = WaitForPinDialog(process.dwThreadId);
    EXPECT_NE(window, nullptr) << "PIN dialog " << dialog;
    if (window == nullptr) break;
    shown.push_back(TransactionLinesShown(window));
    TypeCharacters(GetDlgItem(window, IDC_PIN_FIELD), kUserPin);
    PostButton(window, IDOK);
    WaitForClose(window);
  }
  const bool ended = WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, 1);
  EXPECT_TRUE(ended);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(exitCode, 0u);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(shown[0].empty());
  EXPECT_EQ(shown[1], (std::vector<std::wstring>{L"Payee:Shop", L"Amount:100.00"}));
}
}  // namespace
}  // namespace vel::e2e
