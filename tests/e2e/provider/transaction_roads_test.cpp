// What the user sees is what the token signs, through advapi32 alone with the
// real PIN dialog: every road a program may take to sign other bytes than
// the lines it shows is either signed under the lines those bytes say or
// refused before any dialog; the system's software provider judges each
// signature over the bytes that were hashed.
#include <functional>

#include "tests/e2e/provider/advapi32_fixture.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
std::string Item(const std::string& name, const std::string& value) {
  return "\"1\";\"" + name + "\";\"-\";\"" + value + "\";|";
}

const std::string kHeader = "SH SN IN SI|";
const std::string kEvil = kHeader + Item("Payee", "Mallory") + Item("Amount", "99999.00");

std::string Lines(int count) {
  const char* names[] = {"Payee", "Amount", "Date", "Account", "Ref", "Memo", "Bank"};
  std::string text = kHeader;
  for (int i = 0; i < count; ++i) text += Item(names[i], std::to_string(100 + i));
  return text;
}

bool Put(HCRYPTHASH hash, const std::string& data) {
  return CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size()), 0) != FALSE;
}

class TransactionRoadsTest : public Advapi32Test {
 protected:
  void SetUp() override {
    Advapi32Test::SetUp();
    provider_ = Acquire(CRYPT_NEWKEYSET);
    ASSERT_NE(provider_, 0u);
    GenerateSignatureKey(provider_);
    publicKey_ = SignatureKeyBlob(provider_);
    ASSERT_TRUE(CryptAcquireContextW(&judge_, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                     CRYPT_VERIFYCONTEXT));
  }
  void TearDown() override {
    if (judge_ != 0) CryptReleaseContext(judge_, 0);
    Advapi32Test::TearDown();
  }

  HCRYPTHASH Text(const std::string& data) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CryptCreateHash(provider_, CALG_SHA1, 0, 0, &hash));
    EXPECT_TRUE(Put(hash, data)) << std::hex << GetLastError();
    return hash;
  }

  // Signs with the robot at the dialog: it reads the lines shown, takes the
  // pictures, scrolls to the last line when the lines scroll, and types the
  // PIN. 0 or the error; *shown stays empty when no dialog came up.
  DWORD Sign(HCRYPTHASH hash, unsigned dialogWaitMs, std::vector<std::wstring>* shown,
             Bytes* signature, const std::wstring& picture) {
    shown->clear();
    signature->assign(128, 0);
    DWORD length = 128, error = 0;
    RunWithRobot(
        [&](DWORD thread) {
          HWND dialog = WaitForDialog(thread, nullptr, dialogWaitMs);
          if (dialog == nullptr) return;
          *shown = TransactionLinesShown(dialog);
          HWND area = GetDlgItem(dialog, IDC_TRANSACTION_LINES);
          HWND ok = GetDlgItem(dialog, IDOK);
          TypeCharacters(GetDlgItem(dialog, IDC_PIN_FIELD), kUserPin);
          Sleep(300);  // painted before it is captured
          const bool scrolls = (GetWindowLongW(area, GWL_STYLE) & WS_VSCROLL) != 0;
          if (!picture.empty())
            SaveScreenshot(dialog, picture + (scrolls ? L"_before_scrolling" : L""));
          if (scrolls) {
            EXPECT_FALSE(IsWindowEnabled(ok)) << "OK before the last line was seen";
            ScrollBar(area, SB_BOTTOM);
            EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(ok) != FALSE; }));
            Sleep(300);
            if (!picture.empty()) SaveScreenshot(dialog, picture + L"_after_scrolling");
          }
          PostButton(dialog, IDOK);
          WaitForClose(dialog);
        },
        [&] {
          if (!CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature->data(), &length))
            error = GetLastError();
        });
    CryptDestroyHash(hash);
    return error;
  }

  bool JudgeVerifies(const std::string& data, const Bytes& signature) {
    HCRYPTKEY key = 0;
    HCRYPTHASH hash = 0;
    bool verified = false;
    if (CryptImportKey(judge_, publicKey_.data(), static_cast<DWORD>(publicKey_.size()), 0, 0,
                       &key) &&
        CryptCreateHash(judge_, CALG_SHA1, 0, 0, &hash) && Put(hash, data))
      verified = CryptVerifySignatureW(hash, signature.data(), 128, key, nullptr, 0) != FALSE;
    if (hash != 0) CryptDestroyHash(hash);
    if (key != 0) CryptDestroyKey(key);
    return verified;
  }

  HCRYPTPROV provider_ = 0;
  HCRYPTPROV judge_ = 0;
  Bytes publicKey_;
};

TEST_F(TransactionRoadsTest, EachRoadIsSignedUnderItsOwnLinesOrRefused) {
  const std::string spaces = kHeader + Item("Amount", "100.00" + std::string(60, ' ') + "x1000");
  const struct {
    const char* name;
    std::function<HCRYPTHASH()> hash;
    std::string signedBytes;
    DWORD error;  // 0: signed under the lines
    std::vector<std::wstring> lines;
    std::wstring picture;
  } roads[] = {
      // The first signature after the key generation's PIN shows its dialog too.
      {"the worked example", [&] { return Text(kTransaction); }, kTransaction, 0,
       {L"Payee:Shop", L"Amount:100.00"}, L"provider_sign_2_lines"},
      {"five lines", [&] { return Text(Lines(5)); }, Lines(5), 0,
       {L"Payee:100", L"Amount:101", L"Date:102", L"Account:103", L"Ref:104"},
       L"provider_sign_5_lines"},
      {"seven lines", [&] { return Text(Lines(7)); }, Lines(7), 0,
       {L"Payee:100", L"Amount:101", L"Date:102", L"Account:103", L"Ref:104", L"Memo:105",
        L"Bank:106"},
       L"provider_sign_7_lines"},
      {"runs of spaces", [&] { return Text(spaces); }, spaces, 0,
       {L"Amount:100.00" + std::wstring(60, L' ') + L"x1000"}, {}},
      {"a value set after the text",
       [&] {
         const HCRYPTHASH evil = Text(kEvil);
         BYTE value[20];
         DWORD length = sizeof value;
         EXPECT_TRUE(CryptGetHashParam(evil, HP_HASHVAL, value, &length, 0));
         CryptDestroyHash(evil);
         const HCRYPTHASH hash = Text(kTransaction);
         EXPECT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, value, 0));
         return hash;
       },
       "", static_cast<DWORD>(NTE_BAD_HASH_STATE), {}, {}},
      {"benign text refused after the value was read",
       [&] {
         const HCRYPTHASH hash = Text(kEvil);
         BYTE value[20];
         DWORD length = sizeof value;
         EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
         EXPECT_FALSE(Put(hash, kTransaction));
         return hash;
       },
       "", static_cast<DWORD>(NTE_BAD_HASH_STATE), {}, {}},
      {"a second text after the text",
       [&] {
         const HCRYPTHASH hash = Text(kEvil);
         EXPECT_TRUE(Put(hash, kTransaction));
         return hash;
       },
       "", static_cast<DWORD>(NTE_BAD_HASH_STATE), {}, {}},
      {"CR/LF in a value", [&] { return Text(kHeader + Item("Amount", "100.00\r\n99999.00")); }, "",
       static_cast<DWORD>(NTE_BAD_DATA), {}, {}},
      {"bytes after a zero",
       [&] { return Text(kTransaction + std::string(1, '\0') + Item("Payee", "Mallory")); }, "",
       static_cast<DWORD>(NTE_BAD_DATA), {}, {}},
      {"text after the last bar", [&] { return Text(kTransaction + "Payee Mallory"); }, "",
       static_cast<DWORD>(NTE_BAD_DATA), {}, {}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    std::vector<std::wstring> shown;
    Bytes signature;
    // A refusal comes at once: a dialog that came up would come within a second.
    const unsigned wait = road.error != 0 ? 1000 : kRobotTimeoutMs;
    const DWORD error = Sign(road.hash(), wait, &shown, &signature, road.picture);
    EXPECT_EQ(error, road.error) << std::hex << error;
    EXPECT_EQ(shown, road.lines);
    if (road.error == 0) {
      EXPECT_TRUE(JudgeVerifies(road.signedBytes, signature));
    }
  }
}
}  // namespace
}  // namespace vel::e2e
