// Every card-response handler and token-layer parser fed with answers from
// the fuzz input (see common/replay_token.h): container slots and the
// container directory, certificates and their DER sizes, public-key files,
// serial numbers, PIN tries and the flags file, random bytes, PIN
// verification and change, the private-key operations and the file
// creation and deletion around them. The first byte picks the operation,
// the second is its parameter; the rest answers the token's exchanges.
#include <cstdint>
#include <cstring>

#include "card/apdu.h"
#include "fuzz/common/filled_check.h"
#include "fuzz/common/replay_token.h"
#include "platform/host/host_ui.h"
#include "token/certs.h"
#include "token/certwrite.h"
#include "token/containers.h"
#include "token/identity.h"
#include "token/keyops.h"
#include "token/pin.h"

namespace {
using velfuzz::CheckFilledByToken;
using velfuzz::ReplayToken;

constexpr DeviceHandle kHandle = velfuzz::kReplayHandle;
constexpr char kContainer[] = "fuzz";
// The files of the simulated token's slot 0: public key, private key and
// certificate of the signature pair, inside 3F00 1501.
constexpr std::uint8_t kSignPublic[] = {0x3F, 0x00, 0x15, 0x01, 0x02, 0x01};
constexpr std::uint8_t kSignPrivate[] = {0x3F, 0x00, 0x15, 0x01, 0x02, 0x02};
constexpr std::uint8_t kSignCert[] = {0x3F, 0x00, 0x15, 0x01, 0x02, 0x03};
constexpr std::uint8_t kSignKeyNumber = 0x10;
// Bounds a listing that the answers never bring to an end: one opening call and at most eleven
// more, twelve in all.
constexpr int kMaxListCalls = 12;
constexpr int kCertCapacity = 2048;

// Every operation starts from the module's state at load.
void StartFresh() {
  // A fuzzer runs many inputs in one process, so whatever the last one left behind must go first,
  // or a finding would not repeat from its input alone. The reset comes before the answers are
  // queued, one for each PIN run the module may make.
  vel::host::ResetUi();
  for (int i = 0; i < vel::kPinMaxRuns; ++i)
    vel::host::Ui().pinAnswers.push_back({1, velfuzz::kUserPin});
  ClearPinFromMem(nullptr);
  vel::CachedPinUsable = true;
}

// Six bytes is the length of a full path such as 3F00 1501 0203. The caller must have seen the
// filling call succeed, since the record starts out uninitialised.
void CheckRecord(const ReplayToken& replay, const ContainerRecord& record) {
  CheckFilledByToken(replay, &record.SignCert.Path, 6, "container record");
  CheckFilledByToken(replay, &record.ExchPrivate.Path, 6, "container record");
}

// The second argument is 1 on the opening call and 0 on those that continue the listing. Name and
// record are reused from call to call, and are looked at only after a result of 0.
void ListContainers(const ReplayToken& replay) {
  char name[65];
  ContainerRecord record;
  int result = Vel_TokenListContainer(kHandle, 1, name, &record);
  for (int calls = 1; result == 0 && calls < kMaxListCalls; ++calls) {
    CheckFilledByToken(replay, name, std::strlen(name), "listed container name");
    CheckRecord(replay, record);
    result = Vel_TokenListContainer(kHandle, 0, name, &record);
  }
}

void CreateAndFind(const ReplayToken& replay) {
  ContainerRecord record;
  if (Vel_TokenCreateCon(kHandle, kContainer, &record) == 0) CheckRecord(replay, record);
  if (Vel_TokenFindCon(kHandle, kContainer, &record) == 0) CheckRecord(replay, record);
  char name[65];
  if (vel::TokenPeekContainer(kHandle, 1, name) == 0)
    CheckFilledByToken(replay, name, std::strlen(name), "next container name");
}

void ReadCertificate(const ReplayToken& replay, std::uint8_t parameter) {
  std::uint8_t certificate[kCertCapacity];
  // Eight bytes per step of the parameter, plus one: 0 asks for 1 byte and 255 for 2041, so the
  // count is never zero and stays within the buffer.
  const int count = 1 + parameter * (kCertCapacity / 256);
  if (Vel_TokenGetCert(kHandle, kSignCert, sizeof kSignCert, certificate, count) == 0)
    CheckFilledByToken(replay, certificate, static_cast<std::size_t>(count), "certificate");
  std::uint32_t size = 0;
  Vel_TokenGetCertSize(kHandle, kSignCert, sizeof kSignCert, &size);
}

void ReadPublicKey(const ReplayToken& replay) {
  std::uint8_t modulus[128];
  std::uint8_t exponent[4];
  PublicKeyParts key{0, modulus, exponent};
  if (vel::TokenReadPublicKey(kHandle, kSignPublic, sizeof kSignPublic, &key) == 0) {
    // The bit length comes back from the call, so it is capped at the buffer: 512 bits check 64
    // bytes, while 4096 bits check 128 and not 512.
    const std::size_t modulusBytes = key.BitLength / 8 < 128 ? key.BitLength / 8 : 128;
    CheckFilledByToken(replay, modulus, modulusBytes, "public-key modulus");
    CheckFilledByToken(replay, exponent, sizeof exponent, "public-key exponent");
  }
  vel::TokenFileExists(kHandle, kSignPrivate, sizeof kSignPrivate);
}

void ReadFlags(std::uint8_t parameter) {
  Velxe_GetPinTime(kHandle, 1 + parameter % 3, 0);
  Vel_IsDefaultPin(kHandle);
  Vel_GetPinMaxTryTimes(kHandle);
  Vel_IsOpenPage(kHandle);
  Vel_ChangeOpenPageFlag(kHandle, parameter);
}

void ReadSerials(const ReplayToken& replay) {
  char serial[17];
  // Success is 0x9000 here and 1 for GetSN below, unlike the 0 of the other checked calls. The
  // bounded strnlen keeps the check inside the array even without a terminator.
  if (VelXe_GetSn(kHandle, serial) == 0x9000)
    CheckFilledByToken(replay, serial, strnlen(serial, sizeof serial), "serial number");
  char first[17];
  int length = 0;
  if (GetSN(first, &length) == 1) CheckFilledByToken(replay, first, length, "first serial");
}

void ReadRandom(const ReplayToken& replay, std::uint8_t parameter) {
  // The parameter is the length asked for, at most 255, so it fits; 0 asks for no bytes at all.
  std::uint8_t random[256];
  if (vel::GetTokenRandom(kHandle, random, parameter) == 0)
    CheckFilledByToken(replay, random, parameter, "token random");
}

// Bit 0 picks how the SO PIN is verified, bit 1 whose PIN is changed: 1 gives Vel_ToKenVerifySo
// and an SO change, 2 gives Vel_ToKenVerifySoSm and a user change. Results are ignored, so a
// change is also tried after a refused verification. Old and new PIN are equal.
void VerifyAndChangePins(std::uint8_t parameter) {
  Vel_ToKenVerifyUser(kHandle, velfuzz::kUserPin, 6);
  if (parameter & 1) {
    Vel_ToKenVerifySo(kHandle, velfuzz::kSoPin, 8);
  } else {
    Vel_ToKenVerifySoSm(kHandle, velfuzz::kSoPin, 8);
  }
  if (parameter & 2) {
    Vel_ToKenChangeUser(kHandle, velfuzz::kUserPin, 6, velfuzz::kUserPin, 6);
  } else {
    Vel_ToKenChangeSo(kHandle, velfuzz::kSoPin, 8, velfuzz::kSoPin, 8);
  }
  Velxe_ReloadPin(kHandle, 1, velfuzz::kUserPin, 6, 0, velfuzz::kUserPin, 6);
}

void PrivateKeyOperation(const ReplayToken& replay, std::uint8_t parameter) {
  std::uint8_t block[vel::kRsaBlockSize] = {};
  // One parameter sets both the data and the options: 3 makes the first block byte 3, passes the
  // transaction info and sets the last argument to 1. The rest of the block stays zero.
  block[0] = parameter;
  std::uint8_t output[vel::kRsaOutputCapacity];
  int outputLength = 0;
  static TransactionInfo info{};
  info.Count = 1;
  if (TokenRsaPrivate(kHandle, kSignPrivate, sizeof kSignPrivate, kSignKeyNumber, block,
                      sizeof block, output, &outputLength, (parameter & 1) ? &info : nullptr,
                      parameter & 2 ? 1 : 0) == 0)
    CheckFilledByToken(replay, output, static_cast<std::size_t>(outputLength), "RSA output");
}

void GenerateKeys() {
  TokenGenKeyPair(kHandle, kSignPublic, sizeof kSignPublic, kSignPrivate, sizeof kSignPrivate,
                  kSignKeyNumber);
}

// A key whose parts are not a real key: the token side must cope with it too.
void ImportKey(std::uint8_t parameter) {
  std::uint8_t part[64];
  // Setting the low bit keeps the filler odd and non-zero: 0x00 becomes 0x01, 0x40 becomes 0x41.
  // All five private parts share this one array, each half as long as the 128-byte modulus.
  std::memset(part, parameter | 1, sizeof part);
  std::uint8_t modulus[128];
  std::memset(modulus, 0xC3, sizeof modulus);
  // 65537 with its least significant byte first.
  std::uint8_t exponent[4] = {0x01, 0x00, 0x01, 0x00};
  const RsaPrivateParts privateKey{1024, modulus, part, part, part, part, part};
  const PublicKeyParts publicKey{1024, modulus, exponent};
  Vel_TokenImportRsaKeyObj(kHandle, &privateKey, &publicKey, kSignPublic, sizeof kSignPublic,
                           kSignPrivate, sizeof kSignPrivate);
}

void WriteCertificate(std::uint8_t parameter) {
  std::uint8_t der[300 + 4] = {0x30, 0x82, 0x01, 0x2C};
  // No length is passed along with the buffer, so the DER header alone tells its size. With 0x82
  // two length bytes follow, 01 2C, giving 300 bytes of content and 304 in all, the whole array.
  // With 0x81 only 01 is the length, so the object ends after 4 bytes.
  der[1] = parameter & 1 ? 0x82 : 0x81;
  for (std::size_t i = 4; i < sizeof der; ++i) der[i] = static_cast<std::uint8_t>(i);
  Vel_TokenWrtCert(kHandle, kSignCert, sizeof kSignCert, der);
}

void DeleteContainer() {
  // The result is ignored, so deletion is tried whether or not the container could be created.
  Vel_TokenCreateCon(kHandle, kContainer, nullptr);
  TokenDeleteCon(kHandle, kContainer);
}

void DynamicCode() {
  const std::uint8_t code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Velxe_IsSupportDynamicCode(kHandle);
  Velxe_InitDynamicCode(kHandle, code, sizeof code);
  Velxe_RemoveDynamicCode(kHandle);
}

void CreateAndDeleteFile(std::uint8_t parameter) {
  const std::uint8_t fileId[] = {0x02, 0x03};
  // The size runs from 1 to 256, never zero, and the last argument from 0 to 3: parameter 255
  // gives 256 and 3.
  vel::TokenCreateBin(kHandle, fileId, 1 + parameter, parameter % 4);
  vel::TokenDeleteBin(kHandle, fileId);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velfuzz::FuzzInput input(data, size);
  // These two bytes must be taken before the replay token gets the input, as what follows them
  // serves as its answers.
  const std::uint8_t operation = input.Byte();
  const std::uint8_t parameter = input.Byte();
  StartFresh();
  ReplayToken replay(input);
  // Operation bytes wrap round: 14 and 29 both reach the default, 15 lists containers again.
  switch (operation % 15) {
    case 0: ListContainers(replay); break;
    case 1: CreateAndFind(replay); break;
    case 2: ReadCertificate(replay, parameter); break;
    case 3: ReadPublicKey(replay); break;
    case 4: ReadFlags(parameter); break;
    case 5: ReadSerials(replay); break;
    case 6: ReadRandom(replay, parameter); break;
    case 7: VerifyAndChangePins(parameter); break;
    case 8: PrivateKeyOperation(replay, parameter); break;
    case 9: GenerateKeys(); break;
    case 10: ImportKey(parameter); break;
    case 11: WriteCertificate(parameter); break;
    case 12: DeleteContainer(); break;
    case 13: DynamicCode(); break;
    default: CreateAndDeleteFile(parameter); break;
  }
  // The two bytes are handed over in the order they were read from the input.
  replay.WriteRecording({operation, parameter});
  return 0;
}
