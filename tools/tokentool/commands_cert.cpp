// Public-key export, and certificate import and export, in PEM or DER.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/tokentool/commands.h"
#include "tools/tokentool/user_pin.h"

namespace tokentool {
namespace {
// Writes a container's public key or certificate to an output file, and puts a certificate from a
// file into a container. Each command locks the token, finds the container by name and works on
// its signature or exchange pair as options.exchange says. Import checks the file before it locks
// the token, then compares keys, and sets up the PIN last, so a refused certificate never gets
// that far. The two functions that read a pair's key or certificate return kExitNotFound without a
// message, because their callers differ in what an absent one means.
constexpr std::size_t kLargestCertificate = 4 + 0xFFFF;
// Base64 turns 3 bytes into 4 characters, so the largest certificate, 65539 bytes, becomes 87388
// characters before line breaks and labels. Twice the DER limit, 131078, leaves room for those and
// for some text around the block.
constexpr std::size_t kLargestPemFile = 2 * kLargestCertificate;
constexpr char kCertificateLabel[] = "CERTIFICATE";
constexpr char kPublicKeyLabel[] = "PUBLIC KEY";

// The size a certificate's DER header announces, in the two forms the token
// layer takes (30 81 nn, 30 82 nn nn); 0 for anything else.
std::size_t AnnouncedDerSize(const Bytes& der) {
  // The shortest accepted length also keeps the reads of der[2] and der[3] inside the buffer.
  if (der.size() < 4 || der[0] != 0x30) return 0;
  // The length bytes count the content only, so the header is added: 30 82 03 E8 gives 4 + 768 +
  // 232 = 1004, and 30 81 C8 gives 3 + 200 = 203.
  if (der[1] == 0x82) return 4 + 256u * der[2] + der[3];
  if (der[1] == 0x81) return 3u + der[2];
  return 0;
}

Bytes Exported(const std::string& format, const char* label, const Bytes& der) {
  // Every format other than "der" comes out as PEM.
  if (format == "der") return der;
  const std::string pem = Pem(label, der);
  return Bytes(pem.begin(), pem.end());
}

int WriteExport(const Options& options, const char* label, const Bytes& der) {
  if (!WriteOutput(options.out, Exported(options.format, label, der)))
    return Fail(kExitFailure, "cannot write %s", options.out.c_str());
  return kExitOk;
}

// A PEM file (by its header) or DER; the DER must be one whole certificate
// in a form the token takes (30 81 / 30 82 header, size as announced).
int ReadCertificateFile(const std::string& path, Bytes* der) {
  Bytes file;
  if (!ReadInput(path, kLargestPemFile, &file))
    return Fail(kExitFailure, "cannot read the certificate file %s", path.c_str());
  const char* begin = "-----BEGIN ";
  // The marker is looked for in the whole file, not just at its start, so a PEM file may carry
  // other text before its block.
  const bool pem = file.size() > std::strlen(begin) &&
                   std::search(file.begin(), file.end(), begin, begin + std::strlen(begin)) !=
                       file.end();
  if (!pem)
    der->swap(file);
  else if (!FromPem(file, kCertificateLabel, der))
    return Fail(kExitFailure, "%s holds no PEM certificate", path.c_str());
  // The key itself is not needed here; extracting it proves that the bytes parse as a certificate
  // with a usable key.
  PublicKey ignored;
  if (der->size() > kLargestCertificate || !CertificateKey(*der, &ignored))
    return Fail(kExitFailure, "%s is not an X.509 certificate with an RSA key", path.c_str());
  // Vel_TokenWrtCert is later given a pointer without a length, so the header is the only
  // statement of size that goes with the data. Requiring equality refuses a cut-off file, whose
  // header announces more bytes than the buffer holds, and also one with extra bytes at the end.
  if (AnnouncedDerSize(*der) != der->size())
    return Fail(kExitFailure, "%s is not a DER certificate of a size the token takes",
                path.c_str());
  return kExitOk;
}

// A certificate is of use only for the key pair it names: one for another key
// (or for a pair the container lacks) is refused, unless --force writes it.
int CheckCertificateKey(const LockedToken& token, const ContainerRecord& record,
                        const Options& options, const Bytes& der) {
  PublicKey certificateKey;
  PublicKey containerKey;
  // The result can be ignored because ReadCertificateFile has already extracted a key from these
  // same bytes.
  CertificateKey(der, &certificateKey);
  const int status = ReadContainerKey(token, record, options.exchange, &containerKey);
  const char* pair = PairName(options.exchange);
  // Other failures, such as a removed token, end the import even with --force, which overrides
  // only an absent key pair or a key that differs.
  if (status != kExitOk && status != kExitNotFound) return status;
  if (status == kExitNotFound) {
    if (!options.force)
      return Fail(kExitNotFound, "the container has no %s key pair for the certificate "
                                 "(--force writes it anyway)", pair);
    Warn("the container has no %s key pair for the certificate; written as --force asks", pair);
  } else if (!(certificateKey == containerKey)) {
    if (!options.force)
      return Fail(kExitForeignKey, "the certificate's key is not the container's %s key "
                                   "(--force writes it anyway)", pair);
    Warn("the certificate's key is not the container's %s key; written as --force asks", pair);
  }
  return kExitOk;
}
}  // namespace

int ReadContainerKey(const LockedToken& token, const ContainerRecord& record, bool exchange,
                     PublicKey* key) {
  const ModuleApi& api = token.Api();
  if (!HasExport(api.Vel_TokenGetCert, "Vel_TokenGetCert")) return kExitFailure;
  const ContainerPath& path = *ChoosePair(record, exchange).publicKey;
  std::uint8_t file[vel::kPublicKeyFileSize] = {};
  // A missing public-key file reads as a failure, as a removed token does.
  if (api.Vel_TokenGetCert(token.Handle(), path.Path, path.Length, file, sizeof file) !=
          vel::kTokenOk ||
      !ParsePublicKeyFile(file, key)) {
    // Asked only after a failure, so kExitNotFound is returned for a token that is still present,
    // whether the file is absent or holds no key that parses.
    if (!token.Present())
      return Fail(kExitNoToken, "the token \"%s\" was removed", token.Name().c_str());
    return kExitNotFound;
  }
  return kExitOk;
}

int ReadContainerCertificate(const LockedToken& token, const ContainerRecord& record,
                             bool exchange, Bytes* der) {
  const ModuleApi& api = token.Api();
  if (!HasExport(api.Vel_TokenGetCertSize, "Vel_TokenGetCertSize") ||
      !HasExport(api.Vel_TokenGetCert, "Vel_TokenGetCert"))
    return kExitFailure;
  const ContainerPath& path = *ChoosePair(record, exchange).certificate;
  std::uint32_t size = 0;
  // A size of zero is treated like a failed call: no certificate, provided the token is still
  // there.
  if (api.Vel_TokenGetCertSize(token.Handle(), path.Path, path.Length, &size) != vel::kTokenOk ||
      size == 0) {
    if (!token.Present())
      return Fail(kExitNoToken, "the token \"%s\" was removed", token.Name().c_str());
    return kExitNotFound;
  }
  der->resize(size);
  // The token has just announced a size for this certificate, so a failure here is reported as a
  // read error and not as kExitNotFound.
  if (api.Vel_TokenGetCert(token.Handle(), path.Path, path.Length, der->data(),
                           static_cast<int>(der->size())) != vel::kTokenOk)
    return token.Fail(kExitFailure, "the certificate cannot be read");
  return kExitOk;
}

int ReadNamedContainerKey(const LockedToken& token, const std::string& name, bool exchange,
                          ContainerRecord* record, PublicKey* key) {
  if (const int status = FindContainer(token, name, record); status != kExitOk) return status;
  const int status = ReadContainerKey(token, *record, exchange, key);
  // Only this status still needs a message. ReadContainerKey leaves it untold because
  // CheckCertificateKey can accept an absent pair under --force, whereas here it is an error.
  if (status == kExitNotFound)
    return Fail(kExitNotFound, "the container has no %s key pair", PairName(exchange));
  return status;
}

int CommandExportPublicKey(const ModuleApi& api, const Options& options) {
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  ContainerRecord record = {};
  PublicKey key;
  if (const int status =
          ReadNamedContainerKey(token, options.arguments[0], options.exchange, &record, &key);
      status != kExitOk)
    return status;
  Bytes der;
  if (!EncodePublicKeyInfo(key, &der)) return Fail(kExitFailure, "the key cannot be encoded");
  return WriteExport(options, kPublicKeyLabel, der);
}

int CommandImportCert(const ModuleApi& api, const Options& options) {
  // Tested first, so that a module that cannot write certificates ends the command before the file
  // is read or the token locked.
  if (!HasExport(api.Vel_TokenWrtCert, "Vel_TokenWrtCert")) return kExitFailure;
  Bytes der;
  if (const int status = ReadCertificateFile(options.arguments[1], &der); status != kExitOk)
    return status;
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  ContainerRecord record = {};
  if (const int status = FindContainer(token, options.arguments[0], &record); status != kExitOk)
    return status;
  if (const int status = CheckCertificateKey(token, record, options, der); status != kExitOk)
    return status;
  // Declared after the token it refers to, so it is destroyed before it, while the token object
  // still exists.
  UserPin pin(token, options);
  if (pin.Status() != kExitOk) return pin.Status();
  const ContainerPath& path = *ChoosePair(record, options.exchange).certificate;
  // The write goes through pin.Run, and a failure is reported through pin.Failed, so both steps
  // stay with the object that holds the PIN state.
  const int result =
      pin.Run([&] { return api.Vel_TokenWrtCert(token.Handle(), path.Path, path.Length, der.data()); });
  if (result != vel::kTokenOk) return pin.Failed("the certificate was not written");
  std::printf("%s certificate of %zu bytes written\n", PairName(options.exchange), der.size());
  return kExitOk;
}

int CommandExportCert(const ModuleApi& api, const Options& options) {
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  ContainerRecord record = {};
  if (const int status = FindContainer(token, options.arguments[0], &record); status != kExitOk)
    return status;
  Bytes der;
  const int status = ReadContainerCertificate(token, record, options.exchange, &der);
  // The missing certificate gets its message here; other failures pass on with their own exit
  // code, and nothing is written to the output.
  if (status == kExitNotFound)
    return Fail(kExitNotFound, "the container holds no %s certificate", PairName(options.exchange));
  if (status != kExitOk) return status;
  return WriteExport(options, kCertificateLabel, der);
}
}  // namespace tokentool
