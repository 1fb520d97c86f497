// signdemo: the main job as a banking program does it, through advapi32 and
// crypt32 only. A new key set on the token by the provider's name, a
// signature key pair, a self-signed certificate for it written to the token
// (KP_CERTIFICATE), and a PKCS #7 signed message of a transaction text in
// crypt32's two calls (size query, then the message), both SHA-256 by
// default; the PIN dialog shows the transaction lines once for both calls.
//   signdemo.exe CONTAINER TEXTFILE OUTDIR [--answer-pin] [--hash sha256|sha1]
// writes OUTDIR\message.p7s and OUTDIR\certificate.der; with --answer-pin the
// PIN dialogs are answered from the PIN on standard input, and a picture of
// each is saved as OUTDIR\pin-dialog-N.bmp.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/wipe.h"
#include "tools/signdemo/pin_answerer.h"

namespace signdemo {
namespace {
constexpr char kProviderName[] = "Quen Cryptographic Service Provider v2.0.0";
constexpr wchar_t kProviderNameW[] = L"Quen Cryptographic Service Provider v2.0.0";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kKeyBits = 1024;
constexpr wchar_t kSubject[] = L"CN=velcsp demo signer, O=Demo Bank";

using Bytes = std::vector<BYTE>;

// The hash of the message and of the certificate's signature.
struct Hash {
  const char* name;
  const char* messageOid;
  const char* certificateOid;
};
constexpr Hash kHashes[] = {{"sha256", szOID_NIST_sha256, szOID_RSA_SHA256RSA},
                            {"sha1", szOID_OIWSEC_sha1, szOID_RSA_SHA1RSA}};

struct Options {
  std::string container, textPath, outDir;
  bool answerPin = false;
  const Hash* hash = &kHashes[0];
};

const Hash* HashNamed(const std::string& name) {
  for (const Hash& hash : kHashes)
    if (name == hash.name) return &hash;
  return nullptr;
}

int Failed(const char* step) {
  std::fprintf(stderr, "signdemo: %s failed (error 0x%08lX)\n", step,
               static_cast<unsigned long>(GetLastError()));
  return 1;
}

void Step(const std::string& text) {
  std::printf("- %s\n", text.c_str());
  std::fflush(stdout);
}

std::wstring Widen(const std::string& text) {
  const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length > 0 ? length - 1 : 0), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), length);
  return wide;
}

bool ReadFileBytes(const std::string& path, Bytes* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

bool WriteFileBytes(const std::string& path, const BYTE* bytes, DWORD size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes), size);
  file.close();
  return static_cast<bool>(file);
}

// One line of standard input, the PIN for the answerer.
std::string ReadPinLine() {
  std::string pin;
  char c = 0;
  DWORD read = 0;
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(input, &c, 1, &read, nullptr) && read == 1 && c != '\n')
    if (c != '\r') pin.push_back(c);
  vel::SecureWipe(&c, sizeof c);
  return pin;
}

// The key set's name as the provider reports it (it may differ from the asked one).
std::string ContainerOf(HCRYPTPROV provider) {
  char name[256] = {};
  DWORD length = sizeof name;
  if (!CryptGetProvParam(provider, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &length, 0))
    return std::string();
  return name;
}

struct Handles {
  HCRYPTPROV provider = 0;
  HCRYPTKEY key = 0;
  PCCERT_CONTEXT certificate = nullptr;
  ~Handles() {
    if (certificate != nullptr) CertFreeCertificateContext(certificate);
    if (key != 0) CryptDestroyKey(key);
    if (provider != 0) CryptReleaseContext(provider, 0);
  }
};

PCCERT_CONTEXT SelfSignedCertificate(HCRYPTPROV provider, const std::wstring& container,
                                     const Hash& hash) {
  BYTE name[512];
  DWORD nameSize = sizeof name;
  if (!CertStrToNameW(X509_ASN_ENCODING, kSubject, CERT_X500_NAME_STR, nullptr, name, &nameSize,
                      nullptr))
    return nullptr;
  CERT_NAME_BLOB subject = {nameSize, name};
  CRYPT_KEY_PROV_INFO key = {};
  key.pwszContainerName = const_cast<wchar_t*>(container.c_str());
  key.pwszProvName = const_cast<wchar_t*>(kProviderNameW);
  key.dwProvType = PROV_RSA_FULL;
  key.dwKeySpec = AT_SIGNATURE;
  CRYPT_ALGORITHM_IDENTIFIER algorithm = {const_cast<char*>(hash.certificateOid), {0, nullptr}};
  return CertCreateSelfSignCertificate(provider, &subject, 0, &key, &algorithm, nullptr, nullptr,
                                       nullptr);
}

// The size query signs as the fetch does; the provider answers the fetch
// with the signature the user confirmed for the size query.
bool SignMessage(PCCERT_CONTEXT certificate, const Bytes& text, const Hash& hash,
                 Bytes* message) {
  CRYPT_SIGN_MESSAGE_PARA parameters = {};
  parameters.cbSize = sizeof parameters;
  parameters.dwMsgEncodingType = kEncoding;
  parameters.pSigningCert = certificate;
  parameters.HashAlgorithm.pszObjId = const_cast<char*>(hash.messageOid);
  parameters.cMsgCert = 1;
  parameters.rgpMsgCert = &certificate;
  const BYTE* contents[] = {text.data()};
  DWORD sizes[] = {static_cast<DWORD>(text.size())};
  DWORD size = 0;
  if (!CryptSignMessage(&parameters, FALSE, 1, contents, sizes, nullptr, &size)) return false;
  message->resize(size);
  if (!CryptSignMessage(&parameters, FALSE, 1, contents, sizes, message->data(), &size))
    return false;
  message->resize(size);
  return true;
}

int Run(const Options& options) {
  const std::string& outDir = options.outDir;
  Bytes text;
  if (!ReadFileBytes(options.textPath, &text) || text.empty()) {
    std::fprintf(stderr, "signdemo: cannot read %s\n", options.textPath.c_str());
    return 1;
  }
  std::optional<PinAnswerer> answerer;
  if (options.answerPin) {
    std::string pin = ReadPinLine();
    answerer.emplace(pin, Widen(outDir));
    vel::SecureWipe(pin.data(), pin.size());
  }
  const Hash& hash = *options.hash;
  Handles handles;
  Step("CryptAcquireContext: a new key set on the token");
  if (!CryptAcquireContextA(&handles.provider, options.container.c_str(), kProviderName,
                            PROV_RSA_FULL, CRYPT_NEWKEYSET))
    return Failed("CryptAcquireContext");
  const std::string keySet = ContainerOf(handles.provider);
  if (keySet.empty()) return Failed("CryptGetProvParam(PP_CONTAINER)");
  std::printf("  key set \"%s\"\n", keySet.c_str());
  Step("CryptGenKey: a 1024-bit signature key pair on the token (PIN dialog)");
  if (!CryptGenKey(handles.provider, AT_SIGNATURE, (kKeyBits << 16), &handles.key))
    return Failed("CryptGenKey");
  Step(std::string("CertCreateSelfSignCertificate: the certificate of the token's key, ") +
       hash.name);
  handles.certificate = SelfSignedCertificate(handles.provider, Widen(keySet), hash);
  if (handles.certificate == nullptr) return Failed("CertCreateSelfSignCertificate");
  Step("CryptSetKeyParam KP_CERTIFICATE: the certificate written to the token");
  if (!CryptSetKeyParam(handles.key, KP_CERTIFICATE, handles.certificate->pbCertEncoded, 0))
    return Failed("CryptSetKeyParam(KP_CERTIFICATE)");
  Step(std::string("CryptSignMessage: PKCS #7 of the transaction text, ") + hash.name +
       ", size query and message (one PIN dialog with its lines)");
  Bytes message;
  if (!SignMessage(handles.certificate, text, hash, &message)) return Failed("CryptSignMessage");

  const std::string messagePath = outDir + "\\message.p7s";
  const std::string certificatePath = outDir + "\\certificate.der";
  if (!WriteFileBytes(messagePath, message.data(), static_cast<DWORD>(message.size())) ||
      !WriteFileBytes(certificatePath, handles.certificate->pbCertEncoded,
                      handles.certificate->cbCertEncoded)) {
    std::fprintf(stderr, "signdemo: cannot write into %s\n", outDir.c_str());
    return 1;
  }
  std::printf("wrote %s (%zu bytes) and %s\n", messagePath.c_str(), message.size(),
              certificatePath.c_str());
  if (answerer) std::printf("answered %d PIN dialog(s)\n", answerer->Answered());
  return 0;
}
}  // namespace
}  // namespace signdemo

int main(int argc, char** argv) {
  signdemo::Options options;
  bool usable = argc >= 4;
  for (int i = 4; usable && i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--answer-pin") {
      options.answerPin = true;
    } else if (option == "--hash" && i + 1 < argc) {
      options.hash = signdemo::HashNamed(argv[++i]);
      usable = options.hash != nullptr;
    } else {
      usable = false;
    }
  }
  if (!usable) {
    std::fprintf(stderr,
                 "usage: signdemo CONTAINER TEXTFILE OUTDIR [--answer-pin] [--hash sha256|sha1]\n");
    return 2;
  }
  options.container = argv[1];
  options.textPath = argv[2];
  options.outDir = argv[3];
  return signdemo::Run(options);
}
