#include "bench/wine/operations.h"

#include <cstring>
#include <string>

#include "bench/wine/measure.h"

namespace bench {
namespace {
constexpr char kPin[] = "123456";
constexpr char kContainer[] = "velbench";  // any name reaches the key set
// Each signature is of other data: the same signature asked again at once
// would be the one just made, without the token.
std::string Signed(int number) { return "velbench " + std::to_string(number); }
std::string Transaction(int number) {
  return "SH SN IN SI|\"1\";\"Payee\";\"-\";\"Shop\";|\"1\";\"Ref\";\"-\";\"" +
         std::to_string(number) + "\";|";
}
constexpr DWORD kCertificateSize = 1200;  // a certificate as a bank issues it: ten chunks
constexpr DWORD kPlainSize = 16;

const BYTE* Pin() { return reinterpret_cast<const BYTE*>(kPin); }

// The bytes of a certificate as far as the token and the provider read it:
// its DER header announces its length.
std::vector<BYTE> Certificate() {
  std::vector<BYTE> der(kCertificateSize);
  for (DWORD i = 0; i < kCertificateSize; ++i) der[i] = static_cast<BYTE>(i * 31 + 7);
  der[0] = 0x30;
  der[1] = 0x82;
  der[2] = (kCertificateSize - 4) >> 8;
  der[3] = (kCertificateSize - 4) & 0xFF;
  return der;
}

bool Nothing(Session&) { return true; }

bool GivePin(Session& s) { return s.spi->setProvParam(s.context, PP_SIGNATURE_PIN, Pin()); }

bool ReleaseAcquired(Session& s) {
  const bool released = s.spi->release(s.acquired);
  s.acquired = 0;
  return released;
}

bool AcquireByName(Session& s) { return s.spi->acquire(kContainer, CRYPT_SILENT, &s.acquired); }

bool DeleteKeySet(Session& s) { return s.spi->deleteKeySet(); }

bool AcquireNewKeySet(Session& s) {
  return s.spi->acquire(nullptr, CRYPT_NEWKEYSET | CRYPT_SILENT, &s.acquired);
}

bool GenerateSignaturePair(Session& s) {
  Handle key = 0;
  if (!s.spi->genKey(s.context, AT_SIGNATURE, 0, &key)) return false;
  return s.spi->destroyKey(s.context, key);
}

bool SignData(Session& s, const std::string& data) {
  Handle hash = 0;
  BYTE signature[128];
  DWORD length = sizeof signature;
  const bool signedOk = s.spi->createHash(s.context, CALG_SHA1, &hash) &&
                        s.spi->hashData(s.context, hash, reinterpret_cast<const BYTE*>(data.data()),
                                        static_cast<DWORD>(data.size())) &&
                        s.spi->signHash(s.context, hash, AT_SIGNATURE, signature, &length) &&
                        length == 128;
  return hash != 0 && s.spi->destroyHash(s.context, hash) && signedOk;
}

bool SignWithPinGiven(Session& s) { return GivePin(s) && SignData(s, Signed(++s.signatures)); }

// A context that is not silent, so that the dialog shows the lines.
bool AcquireForDialog(Session& s) {
  s.spi->answerPinDialog();
  return s.spi->acquire(nullptr, 0, &s.acquired);
}

bool SignWithDialog(Session& s) {
  Session loud = s;
  loud.context = s.acquired;
  return SignData(loud, Transaction(++s.signatures));
}

bool Decrypt(Session& s) {
  std::vector<BYTE> data = s.ciphertext;
  DWORD length = static_cast<DWORD>(data.size());
  return s.spi->decrypt(s.context, s.exchangeKey, data.data(), &length) && length == kPlainSize;
}

bool Random16(Session& s) {
  BYTE random[16];
  return s.spi->genRandom(s.context, sizeof random, random);
}

bool FirstContainer(Session& s) {
  BYTE name[65];
  DWORD length = sizeof name;
  return s.spi->getProvParam(s.context, PP_ENUMCONTAINERS, name, &length, CRYPT_FIRST);
}

bool ReadCertificate(Session& s) {
  DWORD length = 0;
  if (!s.spi->getKeyParam(s.context, s.signatureKey, KP_CERTIFICATE, nullptr, &length))
    return false;
  std::vector<BYTE> certificate(length);
  return s.spi->getKeyParam(s.context, s.signatureKey, KP_CERTIFICATE, certificate.data(),
                            &length) &&
         length == kCertificateSize;
}
}  // namespace

const Operation& NewKeySetOperation() {
  static const Operation operation{"acquire with CRYPT_NEWKEYSET",
                                   24,
                                   "",
                                   false,
                                   1,
                                   5,
                                   DeleteKeySet,
                                   AcquireNewKeySet,
                                   ReleaseAcquired};
  return operation;
}

const std::vector<Operation>& SessionOperations() {
  static const std::vector<Operation> operations = {
      {"acquire by name", 9, "", false, 1, 10, Nothing, AcquireByName, ReleaseAcquired},
      {"key generation", 30, "", false, 2, 3, GivePin, GenerateSignaturePair, Nothing},
      {"PIN verification (PP_SIGNATURE_PIN)", 19, "", false, 1, 10, Nothing, GivePin, Nothing},
      {"PIN given, hash and signature", 45, "at most 26", false, 5, 10, Nothing, SignWithPinGiven,
       Nothing},
      {"hash and signature with the PIN dialog", 26, "", true, 4, 3, AcquireForDialog,
       SignWithDialog, ReleaseAcquired},
      {"decryption, the PIN given before", 10, "", false, 1, 10, GivePin, Decrypt, Nothing},
      {"CryptGenRandom of 16 bytes", 8, "3", false, 1, 10, Nothing, Random16, Nothing},
      {"PP_ENUMCONTAINERS, first name", 9, "", false, 1, 10, Nothing, FirstContainer, Nothing},
      {"certificate read (size, then bytes)", 46, "", false, 2, 10, Nothing, ReadCertificate,
       Nothing},
  };
  return operations;
}

Figure MeasureOperation(const Operation& operation, Session& session, const Tally& tally,
                        const std::function<void()>& beside) {
  Figure figure;
  if (!operation.prepare(session)) return figure;
  tally.begin();
  const bool counted = operation.run(session);
  tally.end(&figure);
  if (!counted || !operation.finish(session)) return figure;
  std::vector<double> runs, besides;
  for (int i = 0; i < operation.iterations; ++i) {
    if (beside && i % 2 == 1) besides.push_back(TimeOne(beside));
    if (!operation.prepare(session)) return figure;
    bool ran = false;
    runs.push_back(TimeOne([&] { ran = operation.run(session); }));
    if (!ran || !operation.finish(session)) return figure;
    if (beside && i % 2 == 0) besides.push_back(TimeOne(beside));
  }
  figure.us = Median(runs);
  if (!besides.empty()) figure.besideUs = Median(besides);
  return figure;
}

bool SetUpSession(const Spi& spi, Session* session) {
  session->spi = &spi;
  if (!spi.acquire(kContainer, CRYPT_SILENT, &session->context) &&
      !spi.acquire(nullptr, CRYPT_NEWKEYSET | CRYPT_SILENT, &session->context))
    return false;
  const std::vector<BYTE> certificate = Certificate();
  if (!GivePin(*session) ||
      !spi.genKey(session->context, AT_SIGNATURE, 0, &session->signatureKey) ||
      !spi.setKeyParam(session->context, session->signatureKey, KP_CERTIFICATE,
                       certificate.data()) ||
      !spi.genKey(session->context, AT_KEYEXCHANGE, 0, &session->exchangeKey))
    return false;
  session->ciphertext.assign(128, 0);
  DWORD length = kPlainSize;
  std::memset(session->ciphertext.data(), 0x5A, kPlainSize);
  return spi.encrypt(session->context, session->exchangeKey, session->ciphertext.data(), &length,
                     static_cast<DWORD>(session->ciphertext.size())) &&
         length == 128;
}

void EndSession(Session* session) {
  for (Handle key : {session->signatureKey, session->exchangeKey})
    if (key != 0) session->spi->destroyKey(session->context, key);
  if (session->context != 0) session->spi->release(session->context);
  *session = Session{};
}
}  // namespace bench
