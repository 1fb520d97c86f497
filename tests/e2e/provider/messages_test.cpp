// PKCS #7 messages through crypt32 with the provider's SHA-2 and AES: a
// transaction text signed with SHA-256 in crypt32's two calls under one PIN
// dialog, by a certificate made with SHA-256 (both judged natively by
// OpenSSL afterwards), and envelopes that OpenSSL made natively to an
// exchange key put on the token, opened there: triple DES by crypt32's own
// key import, AES by the key-transport import a program adds to crypt32 for
// a cipher it does not know (Wine 8's knows no AES).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "tests/e2e/common/signed_message.h"
#include "tests/e2e/provider/advapi32_fixture.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr unsigned kDialogLookMs = 100;
constexpr DWORD kDesBlock = 8;

// The transaction lines of each PIN dialog that came up, in order.
using DialogsShown = std::vector<std::vector<std::wstring>>;

// Runs call while the robot answers every PIN dialog that comes up, and
// nothing else: any other dialog is a failure and is cancelled.
DialogsShown AnsweringEachPin(const std::function<void()>& call) {
  DialogsShown shown;
  std::atomic<bool> done{false};
  RunWithRobot(
      [&](DWORD thread) {
        while (!done) {
          HWND dialog = WaitForDialog(thread, nullptr, kDialogLookMs);
          if (dialog == nullptr) continue;
          HWND field = GetDlgItem(dialog, IDC_PIN_FIELD);
          if (field == nullptr) {
            ADD_FAILURE() << "not a PIN dialog: " << WindowText(dialog);
            PostButton(dialog, IDCANCEL);
          } else {
            shown.push_back(TransactionLinesShown(dialog));
            TypeCharacters(field, kUserPin);
            PostButton(dialog, IDOK);
          }
          WaitForClose(dialog);
        }
      },
      [&] {
        call();
        done = true;
      });
  return shown;
}

// A file the native envelope setup wrote into VEL_ENVELOPE_DIR.
Bytes EnvelopeFile(const std::wstring& name) {
  wchar_t folder[MAX_PATH]{};
  const DWORD length = GetEnvironmentVariableW(L"VEL_ENVELOPE_DIR", folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    ADD_FAILURE() << "VEL_ENVELOPE_DIR is not set: the envelopes come from a native setup test";
    return {};
  }
  const HANDLE file = CreateFileW((std::wstring(folder) + L"\\" + name).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot open the envelope folder's file";
    return {};
  }
  Bytes bytes(GetFileSize(file, nullptr));
  DWORD read = 0;
  const BOOL ok = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  CloseHandle(file);
  if (!ok || read != bytes.size()) ADD_FAILURE() << "cannot read the envelope folder's file";
  return bytes;
}

std::string ProviderText(HCRYPTPROV provider, DWORD parameter) {
  char text[128] = {};
  DWORD length = sizeof text;
  if (!CryptGetProvParam(provider, parameter, reinterpret_cast<BYTE*>(text), &length, 0)) return {};
  return text;
}

// crypt32 acquires the key set by the certificate's key-provider information
// for the message and keeps that context on the certificate; Wine 8 never
// releases it (not when the property goes, not with the certificate), so the
// test does. The context's name and key set say which road crypt32 took.
void ReleaseCachedKeyContext(PCCERT_CONTEXT certificate) {
  CERT_KEY_CONTEXT cached = {};
  DWORD size = sizeof cached;
  ASSERT_TRUE(CertGetCertificateContextProperty(certificate, CERT_KEY_CONTEXT_PROP_ID, &cached,
                                                &size));
  EXPECT_EQ(ProviderText(cached.hCryptProv, PP_NAME), kProvider);
  EXPECT_EQ(ProviderText(cached.hCryptProv, PP_CONTAINER), "Orlo_Online_Bank_Cert");
  EXPECT_EQ(cached.dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
  EXPECT_TRUE(CertSetCertificateContextProperty(certificate, CERT_KEY_CONTEXT_PROP_ID,
                                                CERT_STORE_NO_CRYPT_RELEASE_FLAG, nullptr));
  EXPECT_TRUE(CryptReleaseContext(cached.hCryptProv, 0));
}

TEST_F(Advapi32Test, SignsAMessageWithSha256ThroughTheCertificatesKeyInfoUnderOnePinDialog) {
  const HCRYPTPROV bank = Acquire(CRYPT_NEWKEYSET);
  ASSERT_NE(bank, 0u);
  GenerateSignatureKey(bank);

  PCCERT_CONTEXT certificate = nullptr;
  DWORD error = 0;
  // The first signature after the PIN typed for the key pair takes it: no dialog.
  EXPECT_EQ(AnsweringEachPin([&] {
              // crypt32 acquires the key set by its key info, for the
              // certificate and later for the message.
              certificate =
                  SelfSignedBankCertificate(0, L"CN=SHA-256 signer", szOID_RSA_SHA256RSA);
              if (certificate == nullptr) error = GetLastError();
            }),
            DialogsShown{});
  ASSERT_NE(certificate, nullptr) << std::hex << error;
  WriteArtifact(L"sha256_signer.der", certificate->pbCertEncoded, certificate->cbCertEncoded);
  // From here on the program holds no context of its own, as one that signs
  // with a certificate from its store.
  Release(bank);

  MessageSigning signing(certificate, szOID_NIST_sha256, kTransaction);
  Bytes message;
  DWORD size = 0;
  // The size query signs as the fetch does; the user confirms the lines once.
  const DialogsShown shown = AnsweringEachPin([&] {
    if (!signing.Sign(nullptr, &size)) {
      error = GetLastError();
      return;
    }
    message.resize(size);
    if (!signing.Sign(message.data(), &size))
      error = GetLastError();
  });
  ASSERT_EQ(error, 0u) << std::hex << error;
  EXPECT_EQ(shown, (DialogsShown{{L"Payee:Shop", L"Amount:100.00"}}));
  ASSERT_LE(size, message.size());
  WriteArtifact(L"sha256_message.p7s", message.data(), size);
  ReleaseCachedKeyContext(certificate);
  CertFreeCertificateContext(certificate);
}

// For a content cipher it has an import function installed for, crypt32
// hands that function the recipient's encrypted key and the algorithm with
// its IV (Wine 8's gives neither through CryptMsgGetParam, and knows no AES).
// This one does for AES what crypt32's own import does for the ciphers it
// knows: the encrypted key (big-endian in the message, little-endian in a
// blob) as a SIMPLEBLOB under the provider's exchange key, then KP_IV.
// crypt32 decrypts the content with the key through advapi32.
struct AesCipher {
  const char* oid;
  ALG_ID algorithm;
};
constexpr AesCipher kAesCiphers[] = {{szOID_NIST_AES128_CBC, CALG_AES_128},
                                     {szOID_NIST_AES192_CBC, CALG_AES_192},
                                     {szOID_NIST_AES256_CBC, CALG_AES_256}};
std::atomic<int> aesImports{0};

BOOL ImportAesSessionKey(HCRYPTPROV provider, HCRYPTKEY exchange, ALG_ID algorithm,
                         const CMSG_KEY_TRANS_RECIPIENT_INFO& recipient,
                         const CRYPT_OBJID_BLOB& parameters, HCRYPTKEY* key) {
  if (lstrcmpA(recipient.KeyEncryptionAlgorithm.pszObjId, szOID_RSA_RSA) != 0) {
    SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
    return FALSE;
  }
  const CRYPT_DATA_BLOB& wrapped = recipient.EncryptedKey;
  Bytes blob(sizeof(BLOBHEADER) + sizeof(ALG_ID) + wrapped.cbData);
  BLOBHEADER header = {SIMPLEBLOB, CUR_BLOB_VERSION, 0, algorithm};
  const ALG_ID wrapping = CALG_RSA_KEYX;
  memcpy(blob.data(), &header, sizeof header);
  memcpy(blob.data() + sizeof header, &wrapping, sizeof wrapping);
  for (DWORD i = 0; i < wrapped.cbData; ++i) blob[blob.size() - 1 - i] = wrapped.pbData[i];
  CRYPT_DATA_BLOB* iv = nullptr;
  DWORD ivSize = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_OCTET_STRING, parameters.pbData,
                           parameters.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &iv, &ivSize))
    return FALSE;
  BOOL ok = CryptImportKey(provider, blob.data(), static_cast<DWORD>(blob.size()), exchange, 0, key);
  if (ok && !CryptSetKeyParam(*key, KP_IV, iv->pbData, 0)) {
    const DWORD failed = GetLastError();
    CryptDestroyKey(*key);
    SetLastError(failed);
    ok = FALSE;
  }
  LocalFree(iv);
  return ok;
}

BOOL WINAPI ImportAesKeyTrans(PCRYPT_ALGORITHM_IDENTIFIER cipher,
                              PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA decrypt, DWORD, void*,
                              HCRYPTKEY* key) {
  ++aesImports;
  ALG_ID algorithm = 0;
  for (const AesCipher& known : kAesCiphers)
    if (lstrcmpA(cipher->pszObjId, known.oid) == 0) algorithm = known.algorithm;
  HCRYPTKEY exchange = 0;
  if (algorithm == 0 ||
      !CryptGetUserKey(decrypt->hCryptProv, decrypt->dwKeySpec ? decrypt->dwKeySpec : AT_KEYEXCHANGE,
                       &exchange))
    return FALSE;
  const BOOL ok = ImportAesSessionKey(decrypt->hCryptProv, exchange, algorithm,
                                      *decrypt->pKeyTrans, cipher->Parameters, key);
  const DWORD error = GetLastError();
  CryptDestroyKey(exchange);
  SetLastError(error);
  return ok;
}

void InstallAesKeyTransImport() {
  static const bool installed = [] {
    CRYPT_OID_FUNC_ENTRY entries[std::size(kAesCiphers)];
    for (std::size_t i = 0; i < std::size(kAesCiphers); ++i)
      entries[i] = {kAesCiphers[i].oid, reinterpret_cast<void*>(&ImportAesKeyTrans)};
    return CryptInstallOIDFunctionAddress(nullptr, X509_ASN_ENCODING,
                                          CMSG_OID_IMPORT_KEY_TRANS_FUNC,
                                          static_cast<DWORD>(std::size(entries)), entries, 0) !=
           FALSE;
  }();
  ASSERT_TRUE(installed);
}

// CMSG_CTRL_DECRYPT of a decoded envelope with the provider's exchange key,
// the robot at the PIN dialogs; 0 or the error, the content and the dialogs.
DWORD DecryptEnvelope(HCRYPTMSG message, HCRYPTPROV provider, Bytes* content,
                      DialogsShown* shown) {
  DWORD type = 0, size = sizeof type;
  if (!CryptMsgGetParam(message, CMSG_TYPE_PARAM, 0, &type, &size)) return GetLastError();
  if (type != CMSG_ENVELOPED) return static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE);
  CMSG_CTRL_DECRYPT_PARA decrypt = {sizeof decrypt, {provider}, AT_KEYEXCHANGE, 0};
  DWORD error = 0;
  *shown = AnsweringEachPin([&] {
    if (!CryptMsgControl(message, 0, CMSG_CTRL_DECRYPT, &decrypt)) error = GetLastError();
  });
  if (error != 0) return error;
  size = 0;
  if (!CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, nullptr, &size)) return GetLastError();
  content->resize(size);
  if (!CryptMsgGetParam(message, CMSG_CONTENT_PARAM, 0, content->data(), &size))
    return GetLastError();
  content->resize(size);
  return 0;
}

DWORD OpenEnvelope(HCRYPTPROV provider, const Bytes& envelope, Bytes* content,
                   DialogsShown* shown) {
  const HCRYPTMSG message = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
  if (message == nullptr) return GetLastError();
  const DWORD error =
      CryptMsgUpdate(message, envelope.data(), static_cast<DWORD>(envelope.size()), TRUE)
          ? DecryptEnvelope(message, provider, content, shown)
          : GetLastError();
  CryptMsgClose(message);
  return error;
}

// Wine 8's crypt32 decrypts a cipher it knows without the IV of the
// algorithm's parameters: the first block comes out XORed with the IV, the
// blocks after it are the content's (CBC). Either first block is exact.
bool SameContentAsFarAsCrypt32SetsTheIv(const Bytes& content, const Bytes& expected,
                                        const Bytes& iv) {
  if (content.size() != expected.size() || content.size() < iv.size()) return false;
  if (content == expected) return true;
  if (!std::equal(content.begin() + iv.size(), content.end(), expected.begin() + iv.size()))
    return false;
  for (std::size_t i = 0; i < iv.size(); ++i)
    if (content[i] != (expected[i] ^ iv[i])) return false;
  return true;
}

TEST_F(Advapi32Test, EnvelopesOpenSslMadeToTheTokensExchangeKeyOpenOnTheToken) {
  InstallAesKeyTransImport();
  const Bytes expected = EnvelopeFile(L"content.txt");
  const Bytes desIv = EnvelopeFile(L"des3.iv");
  const Bytes exchangeBlob = EnvelopeFile(L"exchange.blob");
  ASSERT_FALSE(expected.empty() || desIv.size() != kDesBlock || exchangeBlob.empty());

  const HCRYPTPROV bank = Acquire(CRYPT_NEWKEYSET);
  ASSERT_NE(bank, 0u);
  HCRYPTKEY exchange = 0;
  DWORD error = 0;
  EXPECT_EQ(AnsweringEachPin([&] {
              if (!CryptImportKey(bank, exchangeBlob.data(),
                                  static_cast<DWORD>(exchangeBlob.size()), 0, 0, &exchange))
                error = GetLastError();
            }).size(),
            1u);
  ASSERT_EQ(error, 0u) << std::hex << error;
  CryptDestroyKey(exchange);

  const struct {
    const wchar_t* file;
    bool aes;
    std::size_t dialogs;
  } envelopes[] = {
      // The first decryption after the PIN typed for the key's import takes it.
      {L"aes256.p7m", true, 0},
      {L"aes192.p7m", true, 1},
      {L"aes128.p7m", true, 1},
      {L"des3.p7m", false, 1},
  };
  for (const auto& envelope : envelopes) {
    SCOPED_TRACE(testing::Message() << envelope.file);
    const int importsBefore = aesImports;
    Bytes content;
    DialogsShown shown;
    EXPECT_EQ(OpenEnvelope(bank, EnvelopeFile(envelope.file), &content, &shown), 0u);
    EXPECT_EQ(shown.size(), envelope.dialogs);
    for (const auto& lines : shown) EXPECT_TRUE(lines.empty()) << "a decryption shows no lines";
    EXPECT_EQ(aesImports - importsBefore, envelope.aes ? 1 : 0);
    if (envelope.aes) {
      EXPECT_EQ(content, expected);
    } else {
      EXPECT_TRUE(SameContentAsFarAsCrypt32SetsTheIv(content, expected, desIv));
    }
  }
}
}  // namespace
}  // namespace vel::e2e
