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
#include "tests/e2e/tools/tool_process.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
const char kUserPin[] = "123456\n";
// The one container the provider opens, whatever name a program gives.
const char kServed[] = "Orlo_Online_Bank_Cert";
constexpr wchar_t kProviderName[] = L"Quen Cryptographic Service Provider v2.0.0";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr std::size_t kMessageRoom = 8192;  // a signed message's room beyond its content

// A self-signed certificate of a fresh software key, in DER.
std::string SelfSignedCertificate(const wchar_t* subject) {
  HCRYPTPROV provider = 0;
  HCRYPTKEY key = 0;
  BYTE name[256];
  DWORD nameSize = sizeof name;
  std::string der;
  if (CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                           CRYPT_VERIFYCONTEXT) &&
      CryptGenKey(provider, AT_SIGNATURE, 1024u << 16, &key) &&
      CertStrToNameW(X509_ASN_ENCODING, subject, CERT_X500_NAME_STR, nullptr, name, &nameSize,
                     nullptr)) {
    CERT_NAME_BLOB blob = {nameSize, name};
    PCCERT_CONTEXT certificate = CertCreateSelfSignCertificate(provider, &blob, 0, nullptr,
                                                               nullptr, nullptr, nullptr, nullptr);
    if (certificate != nullptr) {
      der.assign(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                 certificate->cbCertEncoded);
      CertFreeCertificateContext(certificate);
    }
  }
  if (key != 0) CryptDestroyKey(key);
  if (provider != 0) CryptReleaseContext(provider, 0);
  return der;
}

// The current user's MY store, opened for one look or change: a registry
// store shows other processes' changes only when opened after them, and its
// own reach the registry when committed.
struct UserStore {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
  ~UserStore() {
    CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    CertCloseStore(store, 0);
  }

  PCCERT_CONTEXT Find(const std::string& der) const {
    PCCERT_CONTEXT wanted = CertCreateCertificateContext(
        kEncoding, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, wanted, nullptr);
    CertFreeCertificateContext(wanted);
    return found;
  }
};

int CountUserStore() {
  UserStore user;
  int count = 0;
  for (PCCERT_CONTEXT at = nullptr; (at = CertEnumCertificatesInStore(user.store, at)) != nullptr;)
    ++count;
  return count;
}

bool AddToUserStore(const std::string& der) {
  UserStore user;
  return CertAddEncodedCertificateToStore(user.store, kEncoding,
                                          reinterpret_cast<const BYTE*>(der.data()),
                                          static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 0;
}

void RemoveFromUserStore(const std::string& der) {
  UserStore user;
  if (PCCERT_CONTEXT found = user.Find(der)) CertDeleteCertificateFromStore(found);
}

// "ours|container|key spec|provider type" of the copy in the store, "other|..."
// for another provider, "no key" without the property, "none" without a copy.
std::string KeyOf(const std::string& der) {
  UserStore user;
  PCCERT_CONTEXT found = user.Find(der);
  if (found == nullptr) return "none";
  DWORD size = 0;
  std::string text = "no key";
  if (CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
    std::string buffer(size, '\0');
    CertGetCertificateContextProperty(found, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size);
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    const std::wstring provider(info->pwszProvName), container(info->pwszContainerName);
    text = std::string(provider == kProviderName ? "ours" : "other") + "|" +
           std::string(container.begin(), container.end()) + "|" +
           std::to_string(info->dwKeySpec) + "|" + std::to_string(info->dwProvType);
  }
  CertFreeCertificateContext(found);
  return text;
}

TEST(TokenToolPropagateTest, CertificatesBoundToTheTokenKeysComeAndGo) {
  DevsvcProcess service;
  ASSERT_TRUE(service.Start());
  SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", L"10000");
  const std::string signing = SelfSignedCertificate(L"CN=Signing holder");
  const std::string exchange = SelfSignedCertificate(L"CN=Exchange holder");
  const std::string bystander = SelfSignedCertificate(L"CN=Bystander");
  ASSERT_FALSE(signing.empty());
  std::ofstream("signing.der", std::ios::binary) << signing;
  std::ofstream("exchange.der", std::ios::binary) << exchange;
  std::ofstream("bystander.der", std::ios::binary) << bystander;

  ASSERT_TRUE(AddToUserStore(bystander));
  const int before = CountUserStore();

  ASSERT_EQ(RunTokenTool({"create-container", kServed}).exitCode, 0);
  ASSERT_EQ(RunTokenTool({"create-container", "other"}).exitCode, 0);
  EXPECT_EQ(RunTokenTool({"propagate"}).exitCode, 7) << "no certificate on the token yet";
  ASSERT_EQ(RunTokenTool({"import-cert", kServed, "signing.der", "--pin-stdin"}, kUserPin).exitCode, 0);
  ASSERT_EQ(RunTokenTool({"import-cert", kServed, "exchange.der", "--exchange", "--pin-stdin"},
                         kUserPin)
                .exitCode,
            0);
  // The provider cannot reach this one's key: its certificate stays out.
  ASSERT_EQ(RunTokenTool({"import-cert", "other", "bystander.der", "--pin-stdin"}, kUserPin).exitCode, 0);

  for (int round = 0; round < 2; ++round) {
    const ToolRun propagate = RunTokenTool({"propagate"});
    ASSERT_EQ(propagate.exitCode, 0) << propagate.err;
    EXPECT_NE(propagate.out.find("Signing holder"), std::string::npos) << propagate.out;
    EXPECT_NE(propagate.err.find("\"other\" skipped"), std::string::npos) << propagate.err;
  }
  const std::string served = std::string("ours|") + kServed;
  EXPECT_EQ(KeyOf(signing), served + "|2|1");
  EXPECT_EQ(KeyOf(exchange), served + "|1|1");
  EXPECT_EQ(KeyOf(bystander), "no key");
  EXPECT_EQ(CountUserStore(), before + 2);

  const ToolRun unpropagate = RunTokenTool({"unpropagate"});
  ASSERT_EQ(unpropagate.exitCode, 0) << unpropagate.err;
  EXPECT_EQ(KeyOf(signing), "none");
  EXPECT_EQ(KeyOf(exchange), "none");
  EXPECT_EQ(KeyOf(bystander), "no key");
  EXPECT_EQ(CountUserStore(), before);

  RemoveFromUserStore(bystander);
  DeleteFileA("signing.der");
  DeleteFileA("exchange.der");
  DeleteFileA("bystander.der");
}

}  // namespace
}  // namespace vel::e2e
