// One token's state, read through the module's exports.
#include "tools/tokenmgr/token_reader.h"

#include "card/session.h"
#include "tools/tokenmgr/cert_decode.h"
#include "tools/tokentool/crypto.h"
#include "tools/tokentool/token_access.h"

namespace tokenmgr {
namespace {
using tokentool::ChoosePair;
using tokentool::LockedToken;

// A pair exists when its public-key file holds a key.
bool KeyPresent(const LockedToken& token, const ContainerPath& path) {
  // A failed read and a file that does not parse both count as no key; the check for a removed
  // token is left to the end of ReadToken.
  std::uint8_t file[vel::kPublicKeyFileSize] = {};
  tokentool::PublicKey key;
  return token.Api().Vel_TokenGetCert(token.Handle(), path.Path, path.Length, file, sizeof file) ==
             vel::kTokenOk &&
         tokentool::ParsePublicKeyFile(file, &key);
}

// The DER certificate, or nothing when the pair holds none.
Bytes ReadCertificate(const LockedToken& token, const ContainerPath& path) {
  const tokentool::ModuleApi& api = token.Api();
  std::uint32_t size = 0;
  if (api.Vel_TokenGetCertSize(token.Handle(), path.Path, path.Length, &size) != vel::kTokenOk ||
      size == 0)
    return Bytes();
  // The size asked for first fixes the buffer. If the second call fails, the caller gets the same
  // empty result as for a pair without a certificate, never a partly filled buffer.
  Bytes der(size);
  if (api.Vel_TokenGetCert(token.Handle(), path.Path, path.Length, der.data(),
                           static_cast<int>(der.size())) != vel::kTokenOk)
    return Bytes();
  return der;
}

KeyPairInfo ReadPair(const LockedToken& token, const ContainerRecord& record, bool exchange) {
  const tokentool::KeyPairPaths paths = ChoosePair(record, exchange);
  KeyPairInfo pair;
  pair.keyPresent = KeyPresent(token, *paths.publicKey);
  pair.certificate = ReadCertificate(token, *paths.certificate);
  // The bytes are kept even when decoding fails, so a certificate with empty facts is an
  // unreadable one, while empty bytes mean there is none.
  if (!pair.certificate.empty()) pair.facts = DecodeCertificate(pair.certificate);
  return pair;
}

PinFacts ReadPinFacts(const LockedToken& token) {
  const tokentool::ModuleApi& api = token.Api();
  PinFacts facts;
  // Only an answer of exactly 1 sets the flag; every other value, an error code included, reads as
  // not the default PIN.
  facts.defaultPin = api.Vel_IsDefaultPin(token.Handle()) == 1;
  facts.retryLimit = api.Vel_GetPinMaxTryTimes(token.Handle());
  facts.userTries = api.Velxe_GetPinTime(token.Handle(), vel::kKeyRefUserPin, 0);
  facts.soTries = api.Velxe_GetPinTime(token.Handle(), vel::kKeyRefSoPin, 0);
  return facts;
}

// Called after a step has failed, to tell a token that was pulled out from one that is still there
// but did not answer as needed.
ReadResult Absent(const LockedToken& token) {
  return token.Present() ? ReadResult::kFailed : ReadResult::kRemoved;
}
}  // namespace

// Must hold before ReadToken is called, because the reading code calls these pointers without
// testing them for null.
bool HasManagerExports(const tokentool::ModuleApi& api) {
  return api.Vel_IsDefaultPin != nullptr && api.Vel_GetPinMaxTryTimes != nullptr &&
         api.Velxe_GetPinTime != nullptr && api.Vel_ToKenVerifyUser != nullptr &&
         api.Vel_ToKenChangeUser != nullptr && api.Vel_ToKenChangeSo != nullptr &&
         api.ClearPinFromMem != nullptr && api.Vel_TokenListContainer != nullptr &&
         api.Vel_TokenGetCert != nullptr && api.Vel_TokenGetCertSize != nullptr;
}

// Fills details step by step, so after any result but kRead it may be partly filled and must not
// be used. Containers are appended, so details has to arrive with an empty list.
ReadResult ReadToken(const tokentool::ModuleApi& api, const std::string& name,
                     const ReadProgress& progress, TokenDetails* details) {
  // Declared at function scope, so this one object serves every read below as well as the final
  // presence check.
  LockedToken token(api, name);
  if (token.Status() == tokentool::kExitNoToken) return ReadResult::kRemoved;
  if (token.Status() != tokentool::kExitOk) return ReadResult::kFailed;
  details->name = name;
  details->serial = tokentool::ReadSerial(api, token.Handle());
  if (details->serial.empty()) return Absent(token);
  details->pin = ReadPinFacts(token);
  std::vector<tokentool::NamedContainer> containers;
  if (tokentool::ListContainers(token, &containers) != tokentool::kExitOk) return Absent(token);
  const int count = static_cast<int>(containers.size());
  for (int i = 0; i < count; ++i) {
    progress(i + 1, count);
    ContainerInfo container;
    container.name = containers[i].name;
    // False comes first, which puts the signature pair in slot 0 and the exchange pair in slot 1,
    // the order that UsableCertificates relies on.
    for (const bool exchange : {false, true})
      container.pairs[exchange ? 1 : 0] = ReadPair(token, containers[i].record, exchange);
    details->containers.push_back(std::move(container));
  }
  // A read answered by a token that left meanwhile may be cut short anywhere.
  return token.Present() ? ReadResult::kRead : ReadResult::kRemoved;
}

std::vector<vel::tools::TokenCertificate> UsableCertificates(const TokenDetails& details) {
  std::vector<vel::tools::TokenCertificate> certificates;
  for (const ContainerInfo& container : details.containers) {
    // A container whose name the provider does not reach is left out with both its pairs. A
    // reachable one gives zero, one or two entries, one for each pair with certificate bytes,
    // whether or not those bytes could be decoded.
    if (!vel::tools::ProviderReaches(container.name)) continue;
    for (const bool exchange : {false, true})
      if (const Bytes& der = container.pairs[exchange ? 1 : 0].certificate; !der.empty())
        certificates.push_back(vel::tools::PairCertificate(container.name, exchange, der));
  }
  return certificates;
}
}  // namespace tokenmgr
