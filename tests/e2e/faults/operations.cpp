// The seven token operations of the fault table and how the token must read
// after each, interrupted or not.
#include "tests/e2e/faults/operations.h"

#include <cstring>
#include <vector>

namespace vel::e2e {
namespace {
using Bytes = std::vector<std::uint8_t>;

constexpr char kCreated[] = "faults";
constexpr char kVictim[] = "victim";
constexpr int kCertificateSize = 1200;  // 30 82 04 AC: ten chunks on the token
constexpr int kPublicKeyFileSize = 194;
constexpr int kModulusBytes = 128;
constexpr int kHalfBytes = 64;
constexpr std::uint32_t kCalgSha1 = 0x8004;
constexpr std::uint32_t kAtKeyExchange = 1, kAtSignature = 2;

// A certificate of 1200 bytes as DER announces it; the module reads no further.
Bytes Certificate(int seed = 7) {
  // Two seeds give certificates that differ at each position behind the four header bytes (7 and
  // 99 lie 92 apart), so a file mixed from both matches neither.
  Bytes der(kCertificateSize);
  for (int i = 0; i < kCertificateSize; ++i) der[i] = static_cast<std::uint8_t>(i * 31 + seed);
  der[0] = 0x30;
  der[1] = 0x82;
  // The length in the header leaves out the four header bytes: 1200 - 4 = 1196 = 0x04AC, stored as
  // 04 and then AC.
  der[2] = (kCertificateSize - 4) >> 8;
  der[3] = (kCertificateSize - 4) & 0xFF;
  return der;
}

// Each byte is seed + 13 * i modulo 256, so different seeds give blocks that differ at every
// position; a swapped key part would not go unnoticed in a comparison.
Bytes Pattern(int size, int seed) {
  Bytes bytes(size);
  for (int i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 13);
  return bytes;
}

// The key that ImportKey writes, and the public-key file it must leave.
struct ImportedKey {
  Bytes modulus = Pattern(kModulusBytes, 1);
  // Four bytes go to the module, but the file keeps three of them: 01 00 01.
  Bytes exponent = {0x01, 0x00, 0x01, 0x00};
  // Filler bytes, not a mathematically valid key: the import is judged by the public-key file, and
  // no private operation here relies on these parts fitting together.
  Bytes parts[6] = {Pattern(kModulusBytes, 2), Pattern(kHalfBytes, 3), Pattern(kHalfBytes, 4),
                    Pattern(kHalfBytes, 5),    Pattern(kHalfBytes, 6), Pattern(kHalfBytes, 7)};

  // Layout: two bytes of bit length, low byte first (00 04 is 1024), the modulus at offset 2, the
  // exponent at 130 to 132, then 61 zero bytes up to 194.
  Bytes PublicKeyFile() const {
    Bytes file(kPublicKeyFileSize, 0);
    file[0] = 0x00;
    file[1] = 0x04;
    std::memcpy(file.data() + 2, modulus.data(), kModulusBytes);
    std::memcpy(file.data() + 2 + kModulusBytes, exponent.data(), 3);
    return file;
  }
};

// The victim's slot, taken before it is deleted: its files stay named by it.
ContainerRecord victimRecord{};
// What an operation that rewrites a file found in it; a row may read it back.
std::optional<Bytes> previousCertificate;
std::optional<Bytes> previousExchangeKey;

// Low byte first: 00 04 gives 0 + 256 * 4 = 1024. The checks take 0 as a file that holds no key.
// The argument must have at least two bytes.
int Bits(const Bytes& publicKeyFile) { return publicKeyFile[0] + 256 * publicKeyFile[1]; }

// One byte is enough to tell a file that can be read from one that cannot; the content does not
// matter here.
bool Readable(FaultRig& rig, const ContainerPath& path) {
  return rig.ReadFile(path, 1).has_value();
}

int GenerateInto(FaultRig& rig, const ContainerPath& publicPath, const ContainerPath& privatePath,
                 int keyNumber) {
  return rig.Api().GenKeyPair(rig.Token(), publicPath.Path, publicPath.Length, privatePath.Path,
                              privatePath.Length, static_cast<std::uint32_t>(keyNumber));
}

// The raw private-key operation shared by Sign and Decrypt, which differ in the key they pass. The
// output bytes are not compared, just their number.
int PrivateOperation(FaultRig& rig, const ContainerPath& privatePath, int keyNumber) {
  Bytes block = Pattern(128, 9);
  block[127] = 0x00;  // least significant byte first: below any modulus
  std::uint8_t output[kRsaOutputCapacity] = {};
  int length = 0;
  const int result = rig.Api().RsaPrivate(rig.Token(), privatePath.Path, privatePath.Length,
                                          keyNumber, block.data(), kRsaBlockSize, output, &length,
                                          nullptr, 0);
  // Success with a wrong output length becomes -2, which matches neither the 0 of a completed row
  // nor the -1 of an interrupted one, so the row fails either way.
  return result == 0 && length != kRsaBlockSize ? -2 : result;
}

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += "[" + name + "]";
  return text;
}
}  // namespace

// Dropping both values matters because they are globals: otherwise the misread checks could accept
// content that an earlier row in the same process had left.
bool PrepareNothing(FaultRig&) {
  previousCertificate.reset();
  previousExchangeKey.reset();
  return true;
}

bool PrepareOlderCertificate(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  // Remembered before the write, with a seed other than the one WriteCertificate uses, so that
  // CertificateMisread can accept the old content as well as the new.
  previousCertificate = Certificate(99);
  return rig.Api().WrtCert(rig.Token(), anchor.SignCert.Path, anchor.SignCert.Length,
                           previousCertificate->data()) == 0;
}

bool PrepareOlderExchangeKey(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  if (!PrepareExchangeKey(rig)) return false;
  // A generated key cannot be predicted, so the file is read back to learn what an interrupted
  // import may leave in place. The 1024-bit check makes sure that a real key was there to replace.
  previousExchangeKey = rig.ReadFile(anchor.ExchPublic, kPublicKeyFileSize);
  return previousExchangeKey.has_value() && Bits(*previousExchangeKey) == 1024;
}

// Gives the victim a key pair and a certificate, so that the deletion has files to remove:
// DeletionMisread later looks for two of them through the record filled here.
bool PrepareVictim(FaultRig& rig) {
  const Bytes der = Certificate();
  if (rig.Api().CreateCon(rig.Token(), kVictim, &victimRecord) != 0) return false;
  return GenerateInto(rig, victimRecord.SignPublic, victimRecord.SignPrivate,
                      victimRecord.SignKeyNumber) == 0 &&
         rig.Api().WrtCert(rig.Token(), victimRecord.SignCert.Path, victimRecord.SignCert.Length,
                           der.data()) == 0;
}

// Sign needs a key in the anchor's signature slot; generating it during preparation keeps its
// APDUs out of the row's count, since the trace is cleared afterwards.
bool PrepareSignatureKey(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  return GenerateInto(rig, anchor.SignPublic, anchor.SignPrivate, anchor.SignKeyNumber) == 0;
}

bool PrepareExchangeKey(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  return GenerateInto(rig, anchor.ExchPublic, anchor.ExchPrivate, anchor.ExchKeyNumber) == 0;
}

int CreateContainer(FaultRig& rig) { return rig.Api().CreateCon(rig.Token(), kCreated, nullptr); }

int DeleteContainer(FaultRig& rig) { return rig.Api().DeleteCon(rig.Token(), kVictim); }

int WriteCertificate(FaultRig& rig) {
  // The record is looked up inside the operation, after the trace was cleared, so any APDU this
  // costs belongs to the count of the row.
  const ContainerRecord anchor = rig.Record(kAnchor);
  const Bytes der = Certificate();
  return rig.Api().WrtCert(rig.Token(), anchor.SignCert.Path, anchor.SignCert.Length, der.data());
}

int GenerateKeyPair(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  return GenerateInto(rig, anchor.SignPublic, anchor.SignPrivate, anchor.SignKeyNumber);
}

int ImportKey(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  // The structures below hold bare pointers into this object, so it has to live until the import
  // call has returned.
  ImportedKey key;
  const RsaPrivateParts privateKey{1024,
                                   key.parts[0].data(),
                                   key.parts[1].data(),
                                   key.parts[2].data(),
                                   key.parts[3].data(),
                                   key.parts[4].data(),
                                   key.parts[5].data()};
  const PublicKeyParts publicKey{1024, key.modulus.data(), key.exponent.data()};
  return rig.Api().ImportRsaKeyObj(rig.Token(), &privateKey, &publicKey, anchor.ExchPublic.Path,
                                   anchor.ExchPublic.Length, anchor.ExchPrivate.Path,
                                   anchor.ExchPrivate.Length);
}

int Sign(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  return PrivateOperation(rig, anchor.SignPrivate, anchor.SignKeyNumber);
}

int Decrypt(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  return PrivateOperation(rig, anchor.ExchPrivate, anchor.ExchKeyNumber);
}

// A provider call that fails must say why: FALSE with the last error 0
// leaves a program nothing to tell its user, and the row then fails.
constexpr int kFailedWithoutError = -2;

int ProviderOutcome(bool succeeded, DWORD error) {
  if (succeeded) return 0;
  return error != 0 ? -1 : kFailedWithoutError;
}

int SignThroughProvider(FaultRig& rig) {
  const TokenApi& api = rig.Api();
  const ProvHandle context = rig.AcquireAnchor(true);
  if (context == 0) return ProviderOutcome(false, GetLastError());
  ProvHandle hash = 0;
  const Bytes data = Pattern(40, 11);
  std::uint8_t signature[256] = {};
  std::uint32_t length = sizeof signature;
  const bool signed_ = api.CreateHash(context, kCalgSha1, 0, 0, &hash) &&
                       api.HashData(context, hash, data.data(), 40, 0) &&
                       api.SignHash(context, hash, kAtSignature, nullptr, 0, signature, &length);
  const DWORD error = signed_ ? 0 : GetLastError();
  if (hash != 0) api.DestroyHash(context, hash);
  api.ReleaseContext(context, 0);
  if (signed_ && length != kRsaBlockSize) return -1;
  return ProviderOutcome(signed_, error);
}

int DecryptThroughProvider(FaultRig& rig) {
  const TokenApi& api = rig.Api();
  const ProvHandle context = rig.AcquireAnchor(true);
  if (context == 0) return ProviderOutcome(false, GetLastError());
  ProvHandle key = 0;
  const Bytes plain = Pattern(16, 12);
  std::uint8_t data[256] = {};
  std::memcpy(data, plain.data(), plain.size());
  std::uint32_t length = 16;
  const bool decrypted = api.GetUserKey(context, kAtKeyExchange, &key) &&
                         api.Encrypt(context, key, 0, TRUE, 0, data, &length, sizeof data) &&
                         api.Decrypt(context, key, 0, TRUE, 0, data, &length);
  const DWORD error = decrypted ? 0 : GetLastError();
  if (key != 0) api.DestroyKey(context, key);
  api.ReleaseContext(context, 0);
  if (decrypted && (length != plain.size() || std::memcmp(data, plain.data(), length) != 0))
    return -1;
  return ProviderOutcome(decrypted, error);
}

// An empty string means that the token reads whole. An interrupted creation may leave the new
// container absent or fully listed after the anchor; another name, number or order is reported.
std::string CreationMisread(FaultRig& rig) {
  const std::vector<std::string> names = rig.Containers();
  if (names == std::vector<std::string>{kAnchor} ||
      names == std::vector<std::string>{kAnchor, kCreated})
    return "";
  return "containers " + Listed(names);
}

std::string DeletionMisread(FaultRig& rig) {
  const std::vector<std::string> names = rig.Containers();
  // As long as the victim is listed, its files are not examined: a deletion cut short may already
  // have removed some.
  if (names == std::vector<std::string>{kAnchor, kVictim}) return "";
  if (names != std::vector<std::string>{kAnchor}) return "containers " + Listed(names);
  // A free slot hands its files to the next container: they must be gone.
  for (const ContainerPath* path : {&victimRecord.SignCert, &victimRecord.SignPublic}) {
    if (Readable(rig, *path)) return "the deleted container's files are still there";
  }
  return "";
}

std::string CertificateMisread(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  std::uint32_t size = 0;
  // A failing size query counts as an absent certificate, which is a legal state after an
  // interruption.
  if (rig.Api().GetCertSize(rig.Token(), anchor.SignCert.Path, anchor.SignCert.Length, &size) != 0)
    return "";  // no certificate file
  if (size == 0) return "";  // a file without a certificate in it
  if (size != kCertificateSize) return "a certificate of " + std::to_string(size) + " bytes";
  const std::optional<Bytes> stored = rig.ReadFile(anchor.SignCert, kCertificateSize);
  // The older certificate is compared only when there is one: two empty optionals are equal, so
  // without that test an unreadable file would pass as the previous content.
  if (stored == Certificate() || (previousCertificate && stored == previousCertificate)) return "";
  return "a certificate made of two";
}

// The new key is unknown in advance, so its form is checked instead of its value: no key, or 1024
// bits with 01 at offsets 130 and 132, the outer bytes of the exponent.
std::string GeneratedKeyMisread(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  const std::optional<Bytes> file = rig.ReadFile(anchor.SignPublic, kPublicKeyFileSize);
  if (!file || Bits(*file) == 0) return "";
  if (Bits(*file) != 1024) return "a public key of " + std::to_string(Bits(*file)) + " bits";
  if ((*file)[2 + kModulusBytes] != 0x01 || (*file)[4 + kModulusBytes] != 0x01)
    return "a public key without its exponent";
  return "";
}

std::string ImportedKeyMisread(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  const std::optional<Bytes> file = rig.ReadFile(anchor.ExchPublic, kPublicKeyFileSize);
  // The missing file is ruled out first, as the later tests dereference it. It also means that an
  // empty previousExchangeKey cannot match here.
  if (!file || Bits(*file) == 0 || *file == ImportedKey().PublicKeyFile() ||
      file == previousExchangeKey)
    return "";
  return "a public key of " + std::to_string(Bits(*file)) + " bits that is not the imported one";
}

// Compares the list of containers alone; the contents of the anchor's files are not looked at.
std::string ContainersUnchanged(FaultRig& rig) {
  const std::vector<std::string> names = rig.Containers();
  return names == std::vector<std::string>{kAnchor} ? "" : "containers " + Listed(names);
}

bool Created(FaultRig& rig) {
  const std::vector<std::string> names = rig.Containers();
  // The size is tested first, so that names[1] exists; the new container has to come second in
  // list order.
  return names.size() == 2 && names[1] == kCreated;
}

// Looks at the list alone; the undisturbed row calls the operation's misread check as well.
bool Deleted(FaultRig& rig) { return rig.Containers() == std::vector<std::string>{kAnchor}; }

// Stricter than CertificateMisread: the older certificate does not count, and a file that cannot
// be read compares unequal.
bool CertificateWritten(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  return rig.ReadFile(anchor.SignCert, kCertificateSize) == Certificate();
}

// Tests the length alone; the exponent is left to GeneratedKeyMisread.
bool KeyGenerated(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  const std::optional<Bytes> file = rig.ReadFile(anchor.SignPublic, kPublicKeyFileSize);
  return file && Bits(*file) == 1024;
}

// All 194 bytes must match, the zero tail included; neither an older key nor an empty file passes.
bool KeyImported(FaultRig& rig) {
  const ContainerRecord anchor = rig.Record(kAnchor);
  return rig.ReadFile(anchor.ExchPublic, kPublicKeyFileSize) == ImportedKey().PublicKeyFile();
}
}  // namespace vel::e2e
