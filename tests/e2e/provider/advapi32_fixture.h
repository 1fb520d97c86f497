// A banking program's view: the module registered with tokentool, then reached
// through advapi32 and crypt32 alone by its provider name, over devsvc.exe on
// the real pipe, with the real PIN dialog under Xvfb answered by the dialog
// robot. Nothing of the module is linked or loaded by the program itself.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/common/devsvc_process.h"

namespace vel::e2e {
constexpr char kProvider[] = "Quen Cryptographic Service Provider v2.0.0";
constexpr char kUserPin[] = "123456";
inline const std::string kTransaction =
    "SH SN IN SI|\"1\";\"Payee\";\"-\";\"Shop\";|\"0\";\"Memo\";\"-\";\"x\";|"
    "\"1\";\"Amount\";\"-\";\"100.00\";|";

using Bytes = std::vector<BYTE>;

// The lines the PIN dialog shows in its transaction area (none without one).
std::vector<std::wstring> TransactionLinesShown(HWND dialog);
// A SHA-1 hash of data in the provider's context.
HCRYPTHASH HashOf(HCRYPTPROV provider, const std::string& data);
// Writes the bytes as name into the artifacts folder (VEL_ARTIFACTS_DIR), for
// the native checks.
void WriteArtifact(const std::wstring& name, const BYTE* bytes, DWORD size);

class Advapi32Test : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // CryptAcquireContext by the provider's name; a context it gives is
  // released at tear-down. 0 on failure, the error in *error when asked for.
  HCRYPTPROV Acquire(DWORD flags, const char* container = nullptr, DWORD* error = nullptr);
  // Releases a context Acquire gave before the tear-down.
  void Release(HCRYPTPROV provider);

  // The robot types the PIN into the dialog that comes up, after looking at it.
  static void AnswerPin(DWORD thread, const std::function<void(HWND)>& look = {});
  // A signature key generated on the token; the PIN dialog answered.
  static void GenerateSignatureKey(HCRYPTPROV provider);
  // Signs without any dialog: one that came up would be cancelled by the robot.
  static DWORD SignWithoutDialog(HCRYPTPROV provider, const std::string& data, Bytes* signature);
  // Signs with the PIN dialog, answered by the robot.
  static DWORD SignWithDialog(HCRYPTPROV provider, const std::string& data, Bytes* signature);
  // The PUBLICKEYBLOB of the key set's signature pair; empty when there is none.
  static Bytes SignatureKeyBlob(HCRYPTPROV provider);
  // The certificate of the signature pair as the token holds it.
  static Bytes SignatureCertificate(HCRYPTPROV provider);

  DevsvcProcess service_;

 private:
  std::wstring before_;
  std::vector<HCRYPTPROV> acquired_;
};
}  // namespace vel::e2e
