// The bank's key set and the user's PIN, seen from other programs and
// contexts through advapi32 and crypt32: their acquisition idioms and a
// silent context without the PIN replace and remove nothing; a silent
// context given the PIN signs a PKCS #7 message in crypt32's two-call form.
#include "tests/e2e/common/signed_message.h"
#include "tests/e2e/provider/advapi32_fixture.h"
#include "tests/e2e/ui/robot.h"

namespace vel::e2e {
namespace {
constexpr char kOtherProgram[] = "OtherProgram";

// A certificate's bytes as the token stores them (it reads only the header).
Bytes Certificate(BYTE fill) {
  Bytes der(60, fill);
  der[0] = 0x30, der[1] = 0x81, der[2] = 57;
  return der;
}

// Runs call with no dialog answered: one that came up would be cancelled.
// 0, or the error the call failed with.
DWORD WithoutDialog(const std::function<BOOL()>& call) {
  DWORD error = 0;
  RunWithRobot([](DWORD) {}, [&] {
    if (!call()) error = GetLastError();
  });
  return error;
}

class KeySetTest : public Advapi32Test {
 protected:
  // The bank's key set: its signature pair, generated with the PIN dialog,
  // and its certificate.
  void MakeBankKeySet() {
    bank_ = Acquire(CRYPT_NEWKEYSET);
    ASSERT_NE(bank_, 0u);
    GenerateSignatureKey(bank_);
    const Bytes certificate = Certificate(0x11);
    ASSERT_EQ(WithoutDialog([&] {
                HCRYPTKEY key = 0;
                const BOOL written = CryptGetUserKey(bank_, AT_SIGNATURE, &key) &&
                                     CryptSetKeyParam(key, KP_CERTIFICATE, certificate.data(), 0);
                if (key != 0) CryptDestroyKey(key);
                return written;
              }),
              0u);
    bankKey_ = SignatureKeyBlob(bank_);
    ASSERT_EQ(bankKey_.size(), 148u);
    ASSERT_EQ(SignatureCertificate(bank_), certificate);
  }

  void ExpectBankKeySetIntact() {
    EXPECT_EQ(SignatureKeyBlob(bank_), bankKey_);
    EXPECT_EQ(SignatureCertificate(bank_), Certificate(0x11));
  }

  HCRYPTPROV bank_ = 0;
  Bytes bankKey_;
};

TEST_F(KeySetTest, AnotherProgramsAcquisitionIdiomsLeaveTheBankKeySetIntact) {
  MakeBankKeySet();
  // "Create, else open": the creation is refused, the opening reaches the key set.
  DWORD error = 0;
  EXPECT_EQ(Acquire(CRYPT_NEWKEYSET, kOtherProgram, &error), 0u);
  EXPECT_EQ(error, static_cast<DWORD>(NTE_EXISTS));
  // "Open, else create": the opening succeeds.
  const HCRYPTPROV opened = Acquire(0, kOtherProgram);
  ASSERT_NE(opened, 0u);
  EXPECT_EQ(SignatureKeyBlob(opened), bankKey_);
  // Its own name names no container of its own: nothing is deleted.
  EXPECT_EQ(Acquire(CRYPT_DELETEKEYSET, kOtherProgram, &error), 0u);
  EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_KEYSET));
  ExpectBankKeySetIntact();
}

TEST_F(KeySetTest, ANewProgramOnABlankTokenGetsAWorkingKeySet) {
  DWORD error = 0;
  EXPECT_EQ(Acquire(0, kOtherProgram, &error), 0u);
  EXPECT_EQ(error, static_cast<DWORD>(NTE_BAD_KEYSET)) << "so that it creates one";
  const HCRYPTPROV created = Acquire(CRYPT_NEWKEYSET, kOtherProgram);
  ASSERT_NE(created, 0u);
  GenerateSignatureKey(created);
  Bytes signature;
  ASSERT_EQ(SignWithoutDialog(created, "the new program's data", &signature), 0u)
      << "the first signature after the PIN was typed";
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(created, AT_SIGNATURE, &key));
  const HCRYPTHASH hash = HashOf(created, "the new program's data");
  EXPECT_TRUE(CryptVerifySignatureA(hash, signature.data(), 128, key, nullptr, 0));
  CryptDestroyHash(hash);
  CryptDestroyKey(key);
}

TEST_F(KeySetTest, AfterASignatureASilentContextWithoutItsPinReplacesAndRemovesNothing) {
  MakeBankKeySet();
  Bytes signature;
  ASSERT_EQ(SignWithDialog(bank_, kTransaction, &signature), 0u);
  const HCRYPTPROV silent = Acquire(CRYPT_SILENT);
  ASSERT_NE(silent, 0u);

  HCRYPTPROV judge = 0;
  ASSERT_TRUE(CryptAcquireContextW(&judge, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                                   CRYPT_VERIFYCONTEXT));
  HCRYPTKEY known = 0;
  ASSERT_TRUE(CryptGenKey(judge, AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &known));
  DWORD blobLength = 0;
  ASSERT_TRUE(CryptExportKey(known, 0, PRIVATEKEYBLOB, 0, nullptr, &blobLength));
  Bytes privateBlob(blobLength);
  ASSERT_TRUE(CryptExportKey(known, 0, PRIVATEKEYBLOB, 0, privateBlob.data(), &blobLength));
  CryptDestroyKey(known);
  CryptReleaseContext(judge, 0);

  const Bytes otherCertificate = Certificate(0x22);
  const struct {
    const char* name;
    std::function<BOOL()> call;
  } attempts[] = {
      {"key generation",
       [&] {
         HCRYPTKEY key = 0;
         return CryptGenKey(silent, AT_SIGNATURE, 0, &key);
       }},
      {"key import",
       [&] {
         HCRYPTKEY key = 0;
         return CryptImportKey(silent, privateBlob.data(), blobLength, 0, 0, &key);
       }},
      {"certificate",
       [&] {
         HCRYPTKEY key = 0;
         return CryptGetUserKey(silent, AT_SIGNATURE, &key) &&
                CryptSetKeyParam(key, KP_CERTIFICATE, otherCertificate.data(), 0);
       }},
      {"deletion",
       [&] {
         HCRYPTPROV deleted = 0;
         return CryptAcquireContextA(&deleted, nullptr, kProvider, PROV_RSA_FULL,
                                     CRYPT_DELETEKEYSET | CRYPT_SILENT);
       }},
  };
  for (const auto& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    EXPECT_EQ(WithoutDialog(attempt.call), static_cast<DWORD>(NTE_SILENT_CONTEXT));
  }
  ExpectBankKeySetIntact();
}

// crypt32 signs in both calls of the size query and the fetch; a batch
// signer gives the PIN before each.
TEST_F(KeySetTest, ASilentContextSignsAMessageInTheTwoCallFormWithThePinItWasGiven) {
  GenerateSignatureKey(Acquire(CRYPT_NEWKEYSET));
  const HCRYPTPROV silent = Acquire(CRYPT_SILENT);
  ASSERT_NE(silent, 0u);
  const auto givePin = [&] {
    ASSERT_TRUE(
        CryptSetProvParam(silent, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kUserPin), 0))
        << std::hex << GetLastError();
  };

  givePin();
  PCCERT_CONTEXT certificate = nullptr;
  ASSERT_EQ(WithoutDialog([&] {
              certificate =
                  SelfSignedBankCertificate(silent, L"CN=Silent signer", szOID_RSA_SHA1RSA);
              return certificate != nullptr;
            }),
            0u);
  // The message is signed with this context, which stays the test's to release.
  CERT_KEY_CONTEXT keyContext = {sizeof keyContext, {silent}, AT_SIGNATURE};
  ASSERT_TRUE(CertSetCertificateContextProperty(certificate, CERT_KEY_CONTEXT_PROP_ID,
                                                CERT_STORE_NO_CRYPT_RELEASE_FLAG, &keyContext));

  MessageSigning signing(certificate, szOID_OIWSEC_sha1, kTransaction);
  DWORD size = 0;
  givePin();
  ASSERT_EQ(WithoutDialog([&] { return signing.Sign(nullptr, &size); }), 0u);
  Bytes message(size);
  givePin();
  ASSERT_EQ(WithoutDialog([&] { return signing.Sign(message.data(), &size); }), 0u);
  WriteArtifact(L"silent_message.p7s", message.data(), size);
  WriteArtifact(L"silent_signer.der", certificate->pbCertEncoded, certificate->cbCertEncoded);
  CertFreeCertificateContext(certificate);
}
}  // namespace
}  // namespace vel::e2e
