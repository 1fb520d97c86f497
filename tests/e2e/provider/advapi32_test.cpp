// A banking program's view: the module registered with tokentool, then reached
// through advapi32 alone by its provider name, over devsvc.exe on the real
// pipe, with the real PIN dialog under Xvfb answered by the dialog robot.
// Nothing of the module is linked or loaded by this program itself.
#include <gtest/gtest.h>
#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/provider/registry_snapshot.h"
#include "tests/e2e/tools/tool_process.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
constexpr char kProvider[] = "Quen Cryptographic Service Provider v2.0.0";
constexpr char kUserPin[] = "123456";
const std::string kTransaction =
    "SH SN IN SI|\"1\";\"Payee\";\"-\";\"Shop\";|\"0\";\"Memo\";\"-\";\"x\";|"
    "\"1\";\"Amount\";\"-\";\"100.00\";|";

BOOL CALLBACK CollectChild(HWND child, LPARAM found) {
  reinterpret_cast<std::vector<HWND>*>(found)->push_back(child);
  return TRUE;
}

std::vector<std::wstring> TransactionLinesShown(HWND dialog) {
  std::vector<HWND> lines;
  EnumChildWindows(GetDlgItem(dialog, IDC_TRANSACTION_LINES), &CollectChild,
                   reinterpret_cast<LPARAM>(&lines));
  std::vector<std::wstring> texts;
  for (HWND line : lines) texts.push_back(WindowText(line));
  return texts;
}

class Advapi32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey);
    const ToolRun registered = RunTokenTool({"register"});
    ASSERT_EQ(registered.exitCode, 0) << registered.err;
    ASSERT_TRUE(service_.Start());
  }

  void TearDown() override {
    for (HCRYPTPROV provider : acquired_) CryptReleaseContext(provider, 0);
    service_.Stop();
    EXPECT_EQ(RunTokenTool({"unregister"}).exitCode, 0);
    EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey), before_);
    HCRYPTPROV gone = 0;
    EXPECT_FALSE(CryptAcquireContextA(&gone, nullptr, kProvider, PROV_RSA_FULL, 0))
        << "the provider name still resolves after unregister";
  }

  HCRYPTPROV Acquire(DWORD flags) {
    HCRYPTPROV provider = 0;
    EXPECT_TRUE(CryptAcquireContextA(&provider, nullptr, kProvider, PROV_RSA_FULL, flags))
        << std::hex << GetLastError();
    if (provider != 0) acquired_.push_back(provider);
    return provider;
  }

  // The robot types the PIN into the dialog that comes up, after looking at it.
  static void AnswerPin(DWORD thread, const std::function<void(HWND)>& look = {}) {
    HWND dialog = WaitForDialog(thread, nullptr);
    ASSERT_NE(dialog, nullptr) << "no PIN dialog";
    HWND field = GetDlgItem(dialog, IDC_PIN_FIELD);
    ASSERT_NE(field, nullptr) << "not the PIN dialog";
    if (look) look(dialog);
    TypeCharacters(field, kUserPin);
    PostButton(dialog, IDOK);
    WaitForClose(dialog);
  }

  // A signature key generated on the token; the PIN dialog answered.
  static void GenerateSignatureKey(HCRYPTPROV provider) {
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

  static HCRYPTHASH Hash(HCRYPTPROV provider, const std::string& data) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash));
    EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()), 0));
    return hash;
  }

  // Signs without any dialog: one that came up would be cancelled by the robot.
  static DWORD SignWithoutDialog(HCRYPTPROV provider, const std::string& data,
                                 std::vector<BYTE>* signature) {
    const HCRYPTHASH hash = Hash(provider, data);
    signature->assign(128, 0);
    DWORD length = 128, error = 0;
    RunWithRobot([](DWORD) {},
                 [&] {
                   if (!CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature->data(), &length))
                     error = GetLastError();
                 });
    CryptDestroyHash(hash);
    return error;
  }

  DevsvcProcess service_;
  std::wstring before_;
  std::vector<HCRYPTPROV> acquired_;
};

TEST_F(Advapi32Test, SignsTransactionTextAfterThePinDialogShowedItsLines) {
  const HCRYPTPROV provider = Acquire(0);
  ASSERT_NE(provider, 0u);
  char name[64] = {};
  DWORD nameLength = sizeof name;
  ASSERT_TRUE(CryptGetProvParam(provider, PP_NAME, reinterpret_cast<BYTE*>(name), &nameLength, 0));
  EXPECT_STREQ(name, kProvider);
  GenerateSignatureKey(provider);

  // The PIN just given serves the first signature without a dialog.
  std::vector<BYTE> first;
  ASSERT_EQ(SignWithoutDialog(provider, "first", &first), 0u);

  const HCRYPTHASH hash = Hash(provider, kTransaction);
  std::vector<BYTE> signature(128);
  DWORD length = 128;
  std::vector<std::wstring> shown;
  BOOL signedOk = FALSE;
  RunWithRobot(
      [&](DWORD thread) {
        AnswerPin(thread, [&](HWND dialog) {
          shown = TransactionLinesShown(dialog);
          Sleep(300);  // painted before it is captured
          EXPECT_TRUE(SaveScreenshot(dialog, L"provider_sign_transaction"));
        });
      },
      [&] {
        signedOk = CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length);
      });
  ASSERT_TRUE(signedOk) << std::hex << GetLastError();
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(shown, (std::vector<std::wstring>{L"Payee:Shop", L"Amount:100.00"}));

  // Verified by the provider itself and, from the exported key, by the system's.
  HCRYPTKEY user = 0;
  ASSERT_TRUE(CryptGetUserKey(provider, AT_SIGNATURE, &user));
  EXPECT_TRUE(CryptVerifySignatureA(hash, signature.data(), length, user, nullptr, 0));
  DWORD blobLength = 0;
  ASSERT_TRUE(CryptExportKey(user, 0, PUBLICKEYBLOB, 0, nullptr, &blobLength));
  EXPECT_EQ(blobLength, 148u);
  std::vector<BYTE> blob(blobLength);
  ASSERT_TRUE(CryptExportKey(user, 0, PUBLICKEYBLOB, 0, blob.data(), &blobLength));
  CryptDestroyKey(user);
  CryptDestroyHash(hash);

  HCRYPTPROV judge = 0;
  ASSERT_TRUE(CryptAcquireContextW(&judge, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                   CRYPT_VERIFYCONTEXT));
  HCRYPTKEY judgeKey = 0;
  ASSERT_TRUE(CryptImportKey(judge, blob.data(), blobLength, 0, 0, &judgeKey));
  HCRYPTHASH judgeHash = Hash(judge, kTransaction);
  EXPECT_TRUE(CryptVerifySignatureW(judgeHash, signature.data(), length, judgeKey, nullptr, 0));
  judgeHash = Hash(judge, "first");
  EXPECT_TRUE(CryptVerifySignatureW(judgeHash, first.data(), 128, judgeKey, nullptr, 0));
  CryptDestroyHash(judgeHash);
  CryptDestroyKey(judgeKey);
  CryptReleaseContext(judge, 0);
}

TEST_F(Advapi32Test, SilentContextSignsOnceThePinIsGivenByProviderParameterAndNeverAsks) {
  GenerateSignatureKey(Acquire(0));
  const HCRYPTPROV silent = Acquire(CRYPT_SILENT);
  ASSERT_NE(silent, 0u);
  std::vector<BYTE> signature;
  EXPECT_EQ(SignWithoutDialog(silent, "quiet", &signature), static_cast<DWORD>(NTE_SILENT_CONTEXT));
  ASSERT_TRUE(
      CryptSetProvParam(silent, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kUserPin), 0))
      << std::hex << GetLastError();
  EXPECT_EQ(SignWithoutDialog(silent, "quiet", &signature), 0u);
  // Every later private-key operation would ask for the PIN: a silent context
  // fails instead (a dialog shown would be cancelled and give NTE_FAIL).
  EXPECT_EQ(SignWithoutDialog(silent, "again", &signature),
            static_cast<DWORD>(NTE_SILENT_CONTEXT));
}
}  // namespace
}  // namespace vel::e2e
