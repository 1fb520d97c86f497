// Container and certificate commands: create and delete a container, generate
// a key pair, and write or read a container's certificate.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/errors.h"
#include "tools/tokentool/commands.h"

namespace tokentool {
namespace {
constexpr std::size_t kLargestCertificate = 4 + 0xFFFF;

// The size a certificate's DER header announces, in the two forms the token
// layer takes (30 81 nn, 30 82 nn nn); 0 for anything else.
std::size_t AnnouncedDerSize(const std::vector<std::uint8_t>& der) {
  if (der.size() < 4 || der[0] != 0x30) return 0;
  if (der[1] == 0x82) return 4 + 256u * der[2] + der[3];
  if (der[1] == 0x81) return 3u + der[2];
  return 0;
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>* bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad() && bytes->size() <= kLargestCertificate;
}

bool WriteWholeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

int ReportResult(int result, const char* failure) {
  if (result == vel::kTokenOk) return kExitOk;
  std::fprintf(stderr, "tokentool: %s (result %d)\n", failure, result);
  return kExitFailure;
}
}  // namespace

int CommandCreateContainer(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.Vel_TokenCreateCon, "Vel_TokenCreateCon")) return kExitFailure;
  const std::string& name = options.arguments[0];
  if (name.empty() || name.size() > vel::kContainerNameSize) {
    std::fprintf(stderr, "tokentool: a container name has 1 to %d characters\n",
                 vel::kContainerNameSize);
    return kExitUsage;
  }
  LockedToken token(api, options.device);
  if (token.Handle() == 0) return kExitFailure;
  ContainerRecord record = {};
  const int result = api.Vel_TokenCreateCon(token.Handle(), name.c_str(), &record);
  if (result == vel::kNteNoMemory) {
    std::fprintf(stderr, "tokentool: the container directory is full\n");
    return kExitFailure;
  }
  if (ReportResult(result, "the container was not created") != kExitOk) return kExitFailure;
  std::printf("container \"%s\" created\n", name.c_str());
  return kExitOk;
}

int CommandDeleteContainer(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.TokenDeleteCon, "TokenDeleteCon")) return kExitFailure;
  const std::string& name = options.arguments[0];
  LockedToken token(api, options.device);
  if (token.Handle() == 0) return kExitFailure;
  UserPinFirst pin(api, options, token.Handle());
  if (!pin.Ready()) return kExitFailure;
  const int result = api.TokenDeleteCon(token.Handle(), name.c_str());
  if (result == vel::kTokenNotFound) {
    std::fprintf(stderr, "tokentool: the token has no container \"%s\"\n", name.c_str());
    return kExitFailure;
  }
  if (ReportResult(result, "the container was not deleted") != kExitOk) return kExitFailure;
  std::printf("container \"%s\" deleted\n", name.c_str());
  return kExitOk;
}

int CommandGenKey(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.TokenGenKeyPair, "TokenGenKeyPair")) return kExitFailure;
  LockedToken token(api, options.device);
  if (token.Handle() == 0) return kExitFailure;
  ContainerRecord record = {};
  if (!FindContainer(api, token.Handle(), options.arguments[0], &record)) return kExitFailure;
  UserPinFirst pin(api, options, token.Handle());
  if (!pin.Ready()) return kExitFailure;
  const KeyPairPaths pair = ChoosePair(record, options.exchange);
  const int result =
      api.TokenGenKeyPair(token.Handle(), pair.publicKey->Path, pair.publicKey->Length,
                          pair.privateKey->Path, pair.privateKey->Length, pair.keyNumber);
  if (ReportResult(result, "the key pair was not generated") != kExitOk) return kExitFailure;
  std::printf("%s key pair generated in \"%s\"\n", options.exchange ? "exchange" : "signature",
              options.arguments[0].c_str());
  return kExitOk;
}

int CommandWriteCert(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.Vel_TokenWrtCert, "Vel_TokenWrtCert")) return kExitFailure;
  std::vector<std::uint8_t> der;
  if (!ReadWholeFile(options.arguments[1], &der)) {
    std::fprintf(stderr, "tokentool: cannot read the certificate file %s\n",
                 options.arguments[1].c_str());
    return kExitFailure;
  }
  // The module takes the size from the header: it must lie inside the file.
  const std::size_t size = AnnouncedDerSize(der);
  if (size == 0 || size > der.size()) {
    std::fprintf(stderr, "tokentool: %s is not a DER certificate of a size the token takes\n",
                 options.arguments[1].c_str());
    return kExitFailure;
  }
  LockedToken token(api, options.device);
  if (token.Handle() == 0) return kExitFailure;
  ContainerRecord record = {};
  if (!FindContainer(api, token.Handle(), options.arguments[0], &record)) return kExitFailure;
  UserPinFirst pin(api, options, token.Handle());
  if (!pin.Ready()) return kExitFailure;
  const ContainerPath& path = *ChoosePair(record, options.exchange).certificate;
  const int result = api.Vel_TokenWrtCert(token.Handle(), path.Path, path.Length, der.data());
  if (ReportResult(result, "the certificate was not written") != kExitOk) return kExitFailure;
  std::printf("certificate of %zu bytes written\n", size);
  return kExitOk;
}

int CommandReadCert(const ModuleApi& api, const Options& options) {
  if (!HasExport(api.Vel_TokenGetCertSize, "Vel_TokenGetCertSize") ||
      !HasExport(api.Vel_TokenGetCert, "Vel_TokenGetCert"))
    return kExitFailure;
  LockedToken token(api, options.device);
  if (token.Handle() == 0) return kExitFailure;
  ContainerRecord record = {};
  if (!FindContainer(api, token.Handle(), options.arguments[0], &record)) return kExitFailure;
  const ContainerPath& path = *ChoosePair(record, options.exchange).certificate;
  std::uint32_t size = 0;
  if (api.Vel_TokenGetCertSize(token.Handle(), path.Path, path.Length, &size) != vel::kTokenOk ||
      size == 0) {
    std::fprintf(stderr, "tokentool: the container holds no certificate\n");
    return kExitFailure;
  }
  std::vector<std::uint8_t> der(size);
  if (api.Vel_TokenGetCert(token.Handle(), path.Path, path.Length, der.data(),
                           static_cast<int>(der.size())) != vel::kTokenOk) {
    std::fprintf(stderr, "tokentool: the certificate cannot be read\n");
    return kExitFailure;
  }
  if (!WriteWholeFile(options.arguments[1], der)) {
    std::fprintf(stderr, "tokentool: cannot write %s\n", options.arguments[1].c_str());
    return kExitFailure;
  }
  std::printf("certificate of %u bytes read\n", static_cast<unsigned>(size));
  return kExitOk;
}
}  // namespace tokentool
