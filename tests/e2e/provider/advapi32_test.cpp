// Signatures through advapi32 alone: transaction text signed after the PIN
// dialog showed its lines, and a silent context with the PIN it was given.
#include "tests/e2e/provider/advapi32_fixture.h"
#include "tests/e2e/ui/robot.h"

namespace vel::e2e {
namespace {
TEST_F(Advapi32Test, SignsTransactionTextAfterThePinDialogShowedItsLines) {
  const HCRYPTPROV provider = Acquire(CRYPT_NEWKEYSET);
  ASSERT_NE(provider, 0u);
  char name[64] = {};
  DWORD nameLength = sizeof name;
  ASSERT_TRUE(CryptGetProvParam(provider, PP_NAME, reinterpret_cast<BYTE*>(name), &nameLength, 0));
  EXPECT_STREQ(name, kProvider);
  GenerateSignatureKey(provider);

  // The PIN just given serves the first signature without a dialog.
  std::vector<BYTE> first;
  ASSERT_EQ(SignWithoutDialog(provider, "first", &first), 0u);

  const HCRYPTHASH hash = HashOf(provider, kTransaction);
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
  HCRYPTHASH judgeHash = HashOf(judge, kTransaction);
  EXPECT_TRUE(CryptVerifySignatureW(judgeHash, signature.data(), length, judgeKey, nullptr, 0));
  judgeHash = HashOf(judge, "first");
  EXPECT_TRUE(CryptVerifySignatureW(judgeHash, first.data(), 128, judgeKey, nullptr, 0));
  CryptDestroyHash(judgeHash);
  CryptDestroyKey(judgeKey);
  CryptReleaseContext(judge, 0);
}

TEST_F(Advapi32Test, SilentContextSignsOnceThePinIsGivenByProviderParameterAndNeverAsks) {
  GenerateSignatureKey(Acquire(CRYPT_NEWKEYSET));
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
