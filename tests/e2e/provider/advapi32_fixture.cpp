#include "tests/e2e/provider/advapi32_fixture.h"

#include <algorithm>
#include <atomic>

#include "tests/e2e/provider/registry_snapshot.h"
#include "tests/e2e/tools/tool_process.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
BOOL CALLBACK CollectChild(HWND child, LPARAM found) {
  reinterpret_cast<std::vector<HWND>*>(found)->push_back(child);
  return TRUE;
}

DWORD SignHash(HCRYPTPROV provider, const std::string& data, Bytes* signature,
               const std::function<void(DWORD)>& robot) {
  const HCRYPTHASH hash = HashOf(provider, data);
  signature->assign(128, 0);
  DWORD length = 128, error = 0;
  RunWithRobot(robot, [&] {
    if (!CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature->data(), &length))
      error = GetLastError();
  });
  CryptDestroyHash(hash);
  return error;
}

Bytes SignatureKeyParameter(HCRYPTPROV provider, const std::function<bool(HCRYPTKEY, Bytes*)>& read) {
  HCRYPTKEY key = 0;
  if (!CryptGetUserKey(provider, AT_SIGNATURE, &key)) return {};
  Bytes value;
  if (!read(key, &value)) value.clear();
  CryptDestroyKey(key);
  return value;
}
}  // namespace

std::vector<std::wstring> TransactionLinesShown(HWND dialog) {
  std::vector<HWND> lines;
  // Without lines the dialog has no area; a null parent would list the top-level windows.
  HWND area = GetDlgItem(dialog, IDC_TRANSACTION_LINES);
  if (area != nullptr) EnumChildWindows(area, &CollectChild, reinterpret_cast<LPARAM>(&lines));
  std::vector<std::wstring> texts;
  for (HWND line : lines) texts.push_back(WindowText(line));
  return texts;
}

void WriteArtifact(const std::wstring& name, const BYTE* bytes, DWORD size) {
  wchar_t folder[MAX_PATH]{};
  const DWORD length = GetEnvironmentVariableW(L"VEL_ARTIFACTS_DIR", folder, MAX_PATH);
  ASSERT_TRUE(length > 0 && length < MAX_PATH);
  CreateDirectoryW(folder, nullptr);
  const HANDLE file = CreateFileW((std::wstring(folder) + L"\\" + name).c_str(), GENERIC_WRITE, 0,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes, size, &written, nullptr);
  CloseHandle(file);
  ASSERT_TRUE(ok && written == size);
}

void Advapi32Test::SetUp() {
  before_ = SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey);
  const ToolRun registered = RunTokenTool({"register"});
  ASSERT_EQ(registered.exitCode, 0) << registered.err;
  ASSERT_TRUE(service_.Start());
}

void Advapi32Test::TearDown() {
  for (HCRYPTPROV provider : acquired_) CryptReleaseContext(provider, 0);
  service_.Stop();
  EXPECT_EQ(RunTokenTool({"unregister"}).exitCode, 0);
  EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey), before_);
  HCRYPTPROV gone = 0;
  EXPECT_FALSE(CryptAcquireContextA(&gone, nullptr, kProvider, PROV_RSA_FULL, 0))
      << "the provider name still resolves after unregister";
}

HCRYPTPROV Advapi32Test::Acquire(DWORD flags, const char* container, DWORD* error) {
  HCRYPTPROV provider = 0;
  const bool acquired = CryptAcquireContextA(&provider, container, kProvider, PROV_RSA_FULL, flags);
  if (error != nullptr) {
    *error = acquired ? 0 : GetLastError();
  } else {
    EXPECT_TRUE(acquired) << std::hex << GetLastError();
  }
  if (!acquired) return 0;
  if (provider != 0) acquired_.push_back(provider);
  return provider;
}

void Advapi32Test::Release(HCRYPTPROV provider) {
  const auto held = std::find(acquired_.begin(), acquired_.end(), provider);
  ASSERT_NE(held, acquired_.end());
  acquired_.erase(held);
  EXPECT_TRUE(CryptReleaseContext(provider, 0));
}

void Advapi32Test::AnswerPin(DWORD thread, const std::function<void(HWND)>& look) {
  HWND dialog = WaitForDialog(thread, nullptr);
  ASSERT_NE(dialog, nullptr) << "no PIN dialog";
  HWND field = GetDlgItem(dialog, IDC_PIN_FIELD);
  ASSERT_NE(field, nullptr) << "not the PIN dialog";
  if (look) look(dialog);
  TypeCharacters(field, kUserPin);
  PostButton(dialog, IDOK);
  WaitForClose(dialog);
}

void Advapi32Test::GenerateSignatureKey(HCRYPTPROV provider) {
  std::atomic<bool> done{false};
  BOOL generated = FALSE;
  HCRYPTKEY key = 0;
  RunWithRobot(
      [&](DWORD thread) {
        AnswerPin(thread);
        // The wait dialog comes and goes by itself.
        while (!done) Sleep(20);
      },
      [&] {
        generated = CryptGenKey(provider, AT_SIGNATURE, 0, &key);
        done = true;
      });
  ASSERT_TRUE(generated) << std::hex << GetLastError();
  CryptDestroyKey(key);
}

HCRYPTHASH HashOf(HCRYPTPROV provider, const std::string& data) {
  HCRYPTHASH hash = 0;
  EXPECT_TRUE(CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash));
  EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size()), 0));
  return hash;
}

DWORD Advapi32Test::SignWithoutDialog(HCRYPTPROV provider, const std::string& data,
                                      Bytes* signature) {
  return SignHash(provider, data, signature, [](DWORD) {});
}

DWORD Advapi32Test::SignWithDialog(HCRYPTPROV provider, const std::string& data,
                                   Bytes* signature) {
  return SignHash(provider, data, signature, [](DWORD thread) { AnswerPin(thread); });
}

Bytes Advapi32Test::SignatureKeyBlob(HCRYPTPROV provider) {
  return SignatureKeyParameter(provider, [](HCRYPTKEY key, Bytes* blob) {
    DWORD length = 0;
    if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &length)) return false;
    blob->resize(length);
    return CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob->data(), &length) != FALSE;
  });
}

Bytes Advapi32Test::SignatureCertificate(HCRYPTPROV provider) {
  return SignatureKeyParameter(provider, [](HCRYPTKEY key, Bytes* der) {
    DWORD length = 0;
    if (!CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &length, 0)) return false;
    der->resize(length);
    return CryptGetKeyParam(key, KP_CERTIFICATE, der->data(), &length, 0) != FALSE;
  });
}
}  // namespace vel::e2e
