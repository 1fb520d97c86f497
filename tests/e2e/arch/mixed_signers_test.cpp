// One machine, one token, one device service (the 32-bit devsvc.exe) and
// programs of both kinds at once: the 64-bit module registered for 64-bit
// programs and the 32-bit one for 32-bit programs, a 64-bit and a 32-bit
// signer started together, each acquiring the provider by its name and
// signing transaction text behind the real PIN dialog, which the robot
// answers (a picture of each is kept). Their keys are the token's one key;
// the native OpenSSL judge of the host tier checks their signatures
// (VEL_SIGNATURE_DIR/x64 and x86). VEL_WIN32_BIN names the 32-bit build's
// folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "tests/e2e/provider/advapi32_fixture.h"
#include "tests/e2e/provider/registry_snapshot.h"
#include "tests/e2e/tools/tool_process.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
constexpr DWORD kSignersLimitMs = 120000;
constexpr DWORD kPollMs = 50;
constexpr DWORD kSettleMs = 300;  // the dialog draws its lines before the picture

std::wstring Widen(const char* text) { return std::wstring(text, text + std::strlen(text)); }

// The folder an environment variable names, as a full path (the tool takes no other).
std::wstring FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::wstring();
  wchar_t full[MAX_PATH];
  const DWORD length = GetFullPathNameW(Widen(value).c_str(), MAX_PATH, full, nullptr);
  return length > 0 && length < MAX_PATH ? std::wstring(full, length) : std::wstring();
}

Bytes ReadBytes(const std::wstring& path) {
  Bytes bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  BYTE chunk[4096];
  DWORD read = 0;
  while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0)
    bytes.insert(bytes.end(), chunk, chunk + read);
  CloseHandle(file);
  return bytes;
}

struct Signer {
  const wchar_t* kind;  // "x64" or "x86": the folder of its files and its picture's name
  std::wstring program;
  PROCESS_INFORMATION process{};
};

bool Start(Signer* signer, const std::wstring& out) {
  CreateDirectoryW(out.c_str(), nullptr);
  std::wstring line = L"\"" + signer->program + L"\" \"" + out + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  return CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &signer->process) != FALSE;
}

struct Search {
  DWORD processId;
  HWND found = nullptr;
};

// A visible PIN dialog of the process.
BOOL CALLBACK MatchPinDialog(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != search->processId || !IsWindowVisible(window) ||
      GetDlgItem(window, IDC_PIN_FIELD) == nullptr)
    return TRUE;
  search->found = window;
  return FALSE;
}

HWND PinDialogOf(const Signer& signer) {
  Search search{signer.process.dwProcessId};
  EnumWindows(MatchPinDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

bool Ended(const Signer& signer) { return WaitForSingleObject(signer.process.hProcess, 0) == WAIT_OBJECT_0; }

using MixedSignersTest = Advapi32Test;

TEST_F(MixedSignersTest, A64BitAndA32BitProgramSignAtOnceOnOneTokenThroughOneService) {
  const std::wstring win32Bin = FromEnvironment("VEL_WIN32_BIN");
  const std::wstring out = FromEnvironment("VEL_SIGNATURE_DIR");
  ASSERT_FALSE(win32Bin.empty()) << "VEL_WIN32_BIN names the 32-bit build's folder";
  ASSERT_FALSE(out.empty()) << "VEL_SIGNATURE_DIR names the folder of the signatures";
  CreateDirectoryW(out.c_str(), nullptr);

  // The fixture registered the 64-bit module; the 32-bit one goes to its view.
  const std::wstring before32 =
      SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey, KEY_WOW64_32KEY);
  const std::wstring module32 = win32Bin + L"\\velcsp.dll";
  const ToolRun registered = RunTokenTool({"register", std::string(module32.begin(), module32.end())});
  ASSERT_EQ(registered.exitCode, 0) << registered.err;

  // This 64-bit program makes the key set and the signature key.
  const HCRYPTPROV provider = Acquire(CRYPT_NEWKEYSET);
  ASSERT_NE(provider, 0u);
  GenerateSignatureKey(provider);
  const Bytes blob = SignatureKeyBlob(provider);
  ASSERT_EQ(blob.size(), 148u);

  Signer signers[] = {{L"x64", ProgramDirectory() + L"arch_signer.exe"},
                      {L"x86", win32Bin + L"\\arch_signer.exe"}};
  for (Signer& signer : signers) {
    ASSERT_TRUE(Start(&signer, out + L"\\" + signer.kind)) << GetLastError();
  }

  // Each signer shows two dialogs (SHA-1, MD5); the token lock lets one at a time.
  std::set<HWND> answered;
  std::set<std::wstring> pictured;
  const DWORD start = GetTickCount();
  while (!(Ended(signers[0]) && Ended(signers[1])) && GetTickCount() - start < kSignersLimitMs) {
    for (const Signer& signer : signers) {
      HWND dialog = PinDialogOf(signer);
      if (dialog == nullptr || answered.count(dialog) != 0) continue;
      answered.insert(dialog);
      Sleep(kSettleMs);
      EXPECT_EQ(TransactionLinesShown(dialog),
                (std::vector<std::wstring>{L"Payee:Shop", L"Amount:100.00"}))
          << "the dialog of the " << std::string(signer.kind, signer.kind + 3) << " program";
      if (pictured.insert(signer.kind).second) {
        EXPECT_TRUE(SaveScreenshot(dialog, std::wstring(L"mixed_pin_dialog_") + signer.kind));
      }
      TypeCharacters(GetDlgItem(dialog, IDC_PIN_FIELD), kUserPin);
      PostButton(dialog, IDOK);
    }
    Sleep(kPollMs);
  }
  for (Signer& signer : signers) {
    if (!Ended(signer)) TerminateProcess(signer.process.hProcess, 1);
    DWORD code = 1;
    GetExitCodeProcess(signer.process.hProcess, &code);
    EXPECT_EQ(code, 0u) << "the " << std::string(signer.kind, signer.kind + 3) << " signer";
    CloseHandle(signer.process.hProcess);
    CloseHandle(signer.process.hThread);
    // The one key of the token, as each program exports it.
    EXPECT_EQ(ReadBytes(out + L"\\" + signer.kind + L"\\public.blob"), blob);
  }
  EXPECT_EQ(answered.size(), 4u) << "two PIN dialogs for each program";
  EXPECT_EQ(pictured.size(), 2u);

  EXPECT_EQ(RunTokenTool({"unregister", std::string(module32.begin(), module32.end())}).exitCode,
            0);
  EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey, KEY_WOW64_32KEY), before32);
}
}  // namespace
}  // namespace vel::e2e
