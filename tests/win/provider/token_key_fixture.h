// A provider context on a fresh key set of the first simulated token, with helpers for the key, hash and signature tests, and an
// independent context of the system's software provider as the judge.
#pragma once
#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <string>
#include <vector>

#include "tests/win/provider/provider_fixture.h"

namespace vel::test {
constexpr char kUserPin[] = "123456";
// A transaction text: four markers, then three items of four quoted fields,
// two of them shown (Payee:Shop, Amount:100.00).
inline const std::string kTransactionText =
    "SH SN IN SI|\"1\";\"Payee\";\"-\";\"Shop\";|\"0\";\"Memo\";\"-\";\"x\";|"
    "\"1\";\"Amount\";\"-\";\"100.00\";|";

// Points the module's log at a fresh folder for the life of the object; the
// messages written there, without their time prefix.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Messages() const;

 private:
  std::string folder_;
};

class TokenKeyTest : public ProviderTest {
 protected:
  explicit TokenKeyTest(std::uint32_t flags = 0, int tokenCount = 1)
      : ProviderTest(tokenCount), flags_(flags) {}
  void SetUp() override;
  void TearDown() override;

  ProviderHandle Provider() const { return provider_; }
  // The PIN dialog's next answer: the user PIN typed and OK.
  static void QueuePin(const char* pin = kUserPin);
  // A key pair generated on the token (the PIN queued first).
  ProviderHandle GenerateTokenKey(std::uint32_t keySpec);
  Bytes ExportPublicKey(ProviderHandle key);
  ProviderHandle HashOf(std::uint32_t algorithm, const std::string& data,
                        ProviderHandle provider = 0);
  // Vel_CPSignHash into a 128-byte buffer; empty on failure.
  Bytes Sign(ProviderHandle hash, std::uint32_t keySpec, std::uint32_t flags = 0);
  // INS bytes of the APDUs traced since the last ClearTrace.
  std::vector<int> TracedInstructions() const;

  // The judge: a verify-only context of the system's AES provider.
  HCRYPTPROV Judge() const { return judge_; }
  HCRYPTKEY JudgeImport(const Bytes& blob) const;
  // A 1024-bit pair made by the judge; its blob of the given type.
  Bytes JudgeKeyBlob(ALG_ID keySpec, DWORD blobType) const;
  // The judge verifies signature (as CryptoAPI gives it) over data.
  bool JudgeVerifies(const Bytes& publicKeyBlob, ALG_ID algorithm, const std::string& data,
                     const Bytes& signature, DWORD flags = 0) const;

 private:
  std::uint32_t flags_;
  ProviderHandle provider_ = 0;
  HCRYPTPROV judge_ = 0;
};
}  // namespace vel::test
