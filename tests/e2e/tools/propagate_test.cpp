// tokentool propagate / unpropagate against the current user's MY store: the
// token's certificates arrive bound to the token's keys, and exactly those
// leave again.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/common/signed_message.h"
#include "tests/e2e/common/user_store.h"
#include "tests/e2e/tools/tool_process.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
// Runs the token tool as a separate process against a running device service and reads the effect
// back from the current user's certificate store. The first test imports certificates that have no
// key pair behind them and follows which ones enter the store, which key they name and which
// leave. The second makes a key pair on the token, wraps its public key with CertificateFor,
// imports and propagates the result, then signs and verifies a message through the store entry.
// Order matters throughout: service, container, import, propagate, lookup, unpropagate.
const char kUserPin[] = "123456\n";
// The one container the provider opens, whatever name a program gives.
const char kServed[] = "Orlo_Online_Bank_Cert";
// The encoded message also carries the signature and the signer's certificate. The buffer has to
// be big enough at the first attempt, because the signing call is made once and has no size query
// before it.
constexpr std::size_t kMessageRoom = 8192;  // a signed message's room beyond its content

// Binary mode keeps DER bytes that look like line ends unchanged. A file that cannot be opened
// gives an empty string, which CertificateFor then fails to decode.
std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A certificate for the key of the SubjectPublicKeyInfo, issued by a fresh
// software key, in DER.
std::string CertificateFor(const std::string& publicKeyInfo, const wchar_t* subject) {
  // The pointer and both handles start empty so that the cleanup at the end can run whichever step
  // failed.
  CERT_PUBLIC_KEY_INFO* key = nullptr;
  DWORD keySize = 0;
  HCRYPTPROV provider = 0;
  HCRYPTKEY issuerKey = 0;
  BYTE name[256];
  DWORD nameSize = sizeof name;
  std::string der;
  // The chain stops at the first failure and leaves der empty, which the caller tests for.
  // CRYPT_VERIFYCONTEXT keeps the issuer key out of any stored container, and the upper 16 bits of
  // the CryptGenKey flags give the key length, here 1024 bits.
  if (CryptDecodeObjectEx(kCertEncoding, X509_PUBLIC_KEY_INFO,
                          reinterpret_cast<const BYTE*>(publicKeyInfo.data()),
                          static_cast<DWORD>(publicKeyInfo.size()), CRYPT_DECODE_ALLOC_FLAG,
                          nullptr, &key, &keySize) &&
      CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                           CRYPT_VERIFYCONTEXT) &&
      CryptGenKey(provider, AT_SIGNATURE, 1024u << 16, &issuerKey) &&
      CertStrToNameW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, name, &nameSize,
                     nullptr)) {
    BYTE serial[16];
    // Issuer and serial number identify a certificate, so a random serial keeps repeated runs with
    // the same name apart.
    CryptGenRandom(provider, sizeof serial, serial);
    serial[sizeof serial - 1] &= 0x7F;  // little-endian: the top byte keeps it positive
    CERT_INFO info = {};
    info.dwVersion = CERT_V3;
    info.SerialNumber = {sizeof serial, serial};
    info.SignatureAlgorithm.pszObjId = const_cast<char*>(szOID_RSA_SHA1RSA);
    // Both names are the same although a different key signs, so the certificate looks self-issued
    // but does not verify under its own public key. Checking a message signature needs just the
    // subject's key.
    info.Issuer = info.Subject = {nameSize, name};
    SYSTEMTIME now;
    GetSystemTime(&now);
    SystemTimeToFileTime(&now, &info.NotBefore);
    now.wYear += 1;
    SystemTimeToFileTime(&now, &info.NotAfter);
    // A shallow copy: the algorithm name and key bits still live in the block behind key, which
    // must stay allocated until encoding is done.
    info.SubjectPublicKeyInfo = *key;
    DWORD size = 0;
    // The first call, without a buffer, gives the size. The second signs into the buffer and
    // reports the bytes written, to which der is then cut; if it fails, der is emptied again.
    if (CryptSignAndEncodeCertificate(provider, AT_SIGNATURE, X509_ASN_ENCODING,
                                      X509_CERT_TO_BE_SIGNED, &info, &info.SignatureAlgorithm,
                                      nullptr, nullptr, &size)) {
      der.resize(size);
      if (CryptSignAndEncodeCertificate(provider, AT_SIGNATURE, X509_ASN_ENCODING,
                                        X509_CERT_TO_BE_SIGNED, &info, &info.SignatureAlgorithm,
                                        nullptr, reinterpret_cast<BYTE*>(der.data()), &size))
        der.resize(size);
      else
        der.clear();
    }
  }
  // The key handle belongs to the provider context, so it goes first.
  if (issuerKey != 0) CryptDestroyKey(issuerKey);
  if (provider != 0) CryptReleaseContext(provider, 0);
  // CRYPT_DECODE_ALLOC_FLAG allocates with LocalAlloc; LocalFree accepts the null left by a failed
  // decode.
  LocalFree(key);
  return der;
}

TEST(TokenToolPropagateTest, CertificatesBoundToTheTokenKeysComeAndGo) {
  DevsvcProcess service;
  ASSERT_TRUE(service.Start());
  // Set in the test's own environment, which child processes inherit by default.
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
  const std::string signing = SelfSignedCertificate(L"CN=Signing holder");
  const std::string exchange = SelfSignedCertificate(L"CN=Exchange holder");
  const std::string bystander = SelfSignedCertificate(L"CN=Bystander");
  ASSERT_FALSE(signing.empty());
  std::ofstream("signing.der", std::ios::binary) << signing;
  std::ofstream("exchange.der", std::ios::binary) << exchange;
  std::ofstream("bystander.der", std::ios::binary) << bystander;

  // This entry is put in the store by the test, without a key. It is counted in the baseline, so
  // the later sums cover just what the tool adds and removes.
  ASSERT_TRUE(AddToUserStore(bystander));
  const int before = CountUserStore();

  ASSERT_EQ(RunTokenTool({"create-container", kServed}).exitCode, 0);
  ASSERT_EQ(RunTokenTool({"create-container", "other"}).exitCode, 0);
  EXPECT_EQ(RunTokenTool({"propagate"}).exitCode, 7) << "no certificate on the token yet";
  // Certificates without key pairs behind them: written as --force asks.
  ASSERT_EQ(RunTokenTool({"import-cert", kServed, "signing.der", "--force", "--pin-stdin"},
                         kUserPin)
                .exitCode,
            0);
  ASSERT_EQ(RunTokenTool({"import-cert", kServed, "exchange.der", "--exchange", "--force",
                          "--pin-stdin"},
                         kUserPin)
                .exitCode,
            0);
  // The provider cannot reach this one's key: its certificate stays out.
  ASSERT_EQ(RunTokenTool({"import-cert", "other", "bystander.der", "--force", "--pin-stdin"},
                         kUserPin)
                .exitCode,
            0);

  // The second round repeats the command on a store that already holds the certificates; the count
  // below would show duplicates.
  for (int round = 0; round < 2; ++round) {
    const ToolRun propagate = RunTokenTool({"propagate"});
    ASSERT_EQ(propagate.exitCode, 0) << propagate.err;
    EXPECT_NE(propagate.out.find("Signing holder"), std::string::npos) << propagate.out;
    EXPECT_NE(propagate.err.find("\"other\" skipped"), std::string::npos) << propagate.err;
  }
  // The number after the container name is the key slot: 2 is AT_SIGNATURE and 1 is
  // AT_KEYEXCHANGE, matching the import with --exchange.
  const std::string served = std::string("ours|") + kServed;
  EXPECT_EQ(StoreKeyOf(signing), served + "|2|1");
  EXPECT_EQ(StoreKeyOf(exchange), served + "|1|1");
  EXPECT_EQ(StoreKeyOf(bystander), "no key");
  EXPECT_EQ(CountUserStore(), before + 2);

  const ToolRun unpropagate = RunTokenTool({"unpropagate"});
  ASSERT_EQ(unpropagate.exitCode, 0) << unpropagate.err;
  // "none" means the certificate is not in the store, while "no key" means it is there without a
  // key property.
  EXPECT_EQ(StoreKeyOf(signing), "none");
  EXPECT_EQ(StoreKeyOf(exchange), "none");
  EXPECT_EQ(StoreKeyOf(bystander), "no key");
  EXPECT_EQ(CountUserStore(), before);

  // The user's store outlives the test, so the entry the test added itself has to be taken out
  // here.
  RemoveFromUserStore(bystander);
  DeleteFileA("signing.der");
  DeleteFileA("exchange.der");
  DeleteFileA("bystander.der");
}

// What a banking program does with the store alone: find the certificate,
// acquire its private key by the property, sign a message; the signature
// verifies with the certificate.
TEST(TokenToolPropagateTest, AProgramOfCrypt32AloneSignsWithThePropagatedCertificate) {
  DevsvcProcess service;
  ASSERT_TRUE(service.Start());
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
  ASSERT_EQ(RunTokenTool({"create-container", kServed}).exitCode, 0);
  ASSERT_EQ(RunTokenTool({"genkey", kServed, "--pin-stdin"}, kUserPin).exitCode, 0);
  ASSERT_EQ(RunTokenTool({"export-pubkey", kServed, "--format", "der", "--out", "key.der"})
                .exitCode,
            0);
  const std::string certificate = CertificateFor(ReadFileText("key.der"), L"CN=Token signer");
  ASSERT_FALSE(certificate.empty());
  std::ofstream("signer.der", std::ios::binary) << certificate;
  // No --force here: the certificate carries the public key of the container's own key pair, so
  // the import must pass without a warning.
  const ToolRun import = RunTokenTool({"import-cert", kServed, "signer.der", "--pin-stdin"}, kUserPin);
  ASSERT_EQ(import.exitCode, 0) << import.err;
  EXPECT_EQ(import.err.find("warning"), std::string::npos) << import.err;
  // Registered for this test only, also when it fails half-way.
  struct Registration {
    // Runs the tool while the object is being constructed; the destructor unregisters even if this
    // gave false.
    bool done = RunTokenTool({"register"}).exitCode == 0;
    ~Registration() { RunTokenTool({"unregister"}); }
  } registration;
  ASSERT_TRUE(registration.done);
  ASSERT_EQ(RunTokenTool({"propagate"}).exitCode, 0);

  const std::string text = "Payee:ACME Ltd|Amount:1200.00 EUR";
  std::string message;
  {
    UserStore user;
    PCCERT_CONTEXT found = user.Find(certificate);
    ASSERT_NE(found, nullptr);
    MessageSigning signing(found, szOID_OIWSEC_sha1, text);
    BOOL signedMessage = FALSE;
    DWORD error = 0;
    // Signing does not return until the PIN dialog is answered, so the first callback works the
    // dialog while the second makes the call. Results leave through captured variables and are
    // checked afterwards.
    RunWithRobot(
        [](DWORD thread) {
          HWND dialog = WaitForDialog(thread, nullptr);
          ASSERT_NE(dialog, nullptr) << "no PIN dialog";
          TypeCharacters(GetDlgItem(dialog, IDC_PIN_FIELD), "123456");
          PostButton(dialog, IDOK);
        },
        [&] {
          // One call: a size query would sign (and ask for the PIN) as well.
          message.resize(text.size() + kMessageRoom);
          // Room on entry, here 33 + 8192 = 8225 bytes, and the length of the finished message on
          // return.
          DWORD size = static_cast<DWORD>(message.size());
          signedMessage = signing.Sign(reinterpret_cast<BYTE*>(message.data()), &size);
          message.resize(size);
          error = GetLastError();
        });
    // Released ahead of the assertion, which would leave the test and skip it.
    CertFreeCertificateContext(found);
    ASSERT_TRUE(signedMessage) << std::hex << error;
  }
  CRYPT_VERIFY_MESSAGE_PARA verify = {sizeof verify, kCertEncoding, 0, nullptr, nullptr};
  std::string content(text.size() + 16, '\0');
  DWORD contentSize = static_cast<DWORD>(content.size());
  PCCERT_CONTEXT signer = nullptr;
  // Without a callback for finding the signer, the certificate is taken from the message itself,
  // so success also shows that the message carries it.
  EXPECT_TRUE(CryptVerifyMessageSignature(&verify, 0, reinterpret_cast<const BYTE*>(message.data()),
                                          static_cast<DWORD>(message.size()),
                                          reinterpret_cast<BYTE*>(content.data()), &contentSize,
                                          &signer))
      << std::hex << GetLastError();
  // Cuts off the spare 16 bytes; otherwise trailing zeros would make the comparison fail.
  content.resize(contentSize);
  EXPECT_EQ(content, text);
  ASSERT_NE(signer, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(signer->pbCertEncoded),
                        signer->cbCertEncoded),
            certificate);
  CertFreeCertificateContext(signer);

  EXPECT_EQ(RunTokenTool({"unpropagate"}).exitCode, 0);
  EXPECT_EQ(StoreKeyOf(certificate), "none");
  DeleteFileA("key.der");
  DeleteFileA("signer.der");
}
}  // namespace
}  // namespace vel::e2e
