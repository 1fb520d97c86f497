// Encryption, decryption and random: the software provider's work with the
// token's presence checked, RSA decryption on the token, the silent-context
// rules (no user interface at all), and the APDUs each token step sends.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/host/host_ui.h"
#include "provider/acquire.h"
#include "provider/capi_values.h"
#include "provider/entry_points.h"
#include "tests/win/provider/token_key_fixture.h"
#include "token/certwrite.h"
#include "token/containers.h"
#include "token/pin.h"

namespace vel::test {
namespace {
// Instructions of the token's commands.
constexpr int kChallenge = 0x84;
constexpr int kSecurityEnvironment = 0x22;
constexpr int kSerialNumber = 0x30;
constexpr int kSelect = 0xA4;
constexpr int kRead = 0xB0;
constexpr int kCreate = 0xE0;
constexpr int kUpdate = 0xD6;
constexpr int kGenerate = 0x46;
// Signing and decryption both end with this instruction, so one expected sequence serves for the
// two.
constexpr int kSecurityOperation = 0x2A;

using Sequence = std::vector<int>;

// Flattens the parts in the order given, so an expected trace can be written as named steps.
Sequence Join(std::initializer_list<Sequence> parts) {
  Sequence all;
  for (const Sequence& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The presence proof of an entry point: one GET CHALLENGE of 8 bytes. As a
// marker in the expected sequences, so that the rows can tell it from the
// challenges that feed a session or a random output.
constexpr int kProof = 0x100 | kChallenge;
// One GET CHALLENGE of the presence checks as they were before one proof
// served a whole entry point: the open-device entry's liveness and the
// validation's test, 16 random bytes each in two blocks, and 16 more for the
// operation's own device refresh.
constexpr int kFormerCheck = 0x200 | kChallenge;
const Sequence kFormerRefresh(2, kFormerCheck);
const Sequence kFormerValidation(4, kFormerCheck);
// The PIN loop reads the serial under the fixed-key session.
const Sequence kSerial = {kSecurityEnvironment, kChallenge, kSerialNumber};
const Sequence kSelectApplication = {kSelect, kSelect};
const Sequence kPinSession = {kSecurityEnvironment, kChallenge};
const Sequence kPrivateKeyOperation =
    Join({kSerial, kSelectApplication, kPinSession, {kSecurityOperation}});

const Bytes kProofCommand = {0x00, kChallenge, 0x00, 0x00, 0x08};

// The instructions of a sequence as the trace shows them.
Sequence Instructions(const Sequence& sequence) {
  Sequence instructions;
  for (int instruction : sequence) instructions.push_back(instruction & 0xFF);
  return instructions;
}

Sequence Without(const Sequence& sequence, int marker) {
  Sequence kept;
  for (int instruction : sequence)
    if (instruction != marker) kept.push_back(instruction);
  return kept;
}

class CryptTest : public TokenKeyTest {
 protected:
  // What the judge encrypts for the token key's public half.
  Bytes EncryptForToken(ProviderHandle key, const std::string& message) {
    // The judge knows the public half alone, so a correct decryption later can come only from the
    // token's private half.
    const HCRYPTKEY publicKey = JudgeImport(ExportPublicKey(key));
    // One block of a 1024-bit key. The padding takes at least 11 bytes of it, so a message may
    // have up to 117.
    Bytes data(128, 0);
    std::memcpy(data.data(), message.data(), message.size());
    DWORD length = static_cast<DWORD>(message.size());
    EXPECT_TRUE(CryptEncrypt(publicKey, 0, TRUE, 0, data.data(), &length, 128));
    CryptDestroyKey(publicKey);
    return data;
  }

  // Decrypts in place and returns 0 or the error code. On success the buffer shrinks to the plain
  // text; on failure its size is left alone. Provider 0 stands for the fixture's own context.
  std::uint32_t Decrypt(ProviderHandle key, Bytes* data, ProviderHandle provider = 0) {
    std::uint32_t length = static_cast<std::uint32_t>(data->size());
    if (!Vel_CPDecrypt(provider != 0 ? provider : Provider(), key, 0, TRUE, 0, data->data(),
                       &length))
      return LastError();
    data->resize(length);
    return 0;
  }

  // A failed ASSERT leaves this helper but not the calling test, which then runs on with the token
  // still present.
  void RemoveToken() { ASSERT_TRUE(Service().RemoveToken(TokenName(0))); }
};

TEST_F(CryptTest, RandomComesFromTheTokenInBlocks) {
  std::uint8_t buffer[17];
  std::memset(buffer, 0xEE, sizeof buffer);
  // After the entry point's presence proof, GET CHALLENGE blocks of 16 bytes:
  // one more than the length needs when it is a multiple of 16.
  const Bytes block = {0x00, kChallenge, 0x00, 0x00, 0x10};
  ClearTrace();
  ASSERT_TRUE(Vel_CPGenRandom(Provider(), 0, buffer));
  EXPECT_EQ(TracedCommands(), (std::vector<Bytes>{kProofCommand, block}));
  EXPECT_EQ(buffer[0], 0xEE);
  ClearTrace();
  ASSERT_TRUE(Vel_CPGenRandom(Provider(), 16, buffer));
  EXPECT_EQ(TracedCommands(), (std::vector<Bytes>{kProofCommand, block, block}));
  EXPECT_EQ(buffer[16], 0xEE);
  EXPECT_NE(std::memcmp(buffer, Bytes(16, 0xEE).data(), 16), 0);
  RemoveToken();
  EXPECT_FALSE(Vel_CPGenRandom(Provider(), 16, buffer));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(SCARD_E_NO_SMARTCARD));
}

// One row of the APDU table: what a program does through the entry points
// (after an untraced preparation), the instructions that sends, with kProof
// where an entry point proves the token present, and the instructions it
// sent before, with kFormerCheck for each presence challenge of then.
struct TokenSteps {
  const char* name;
  std::function<void()> prepare;
  std::function<void()> run;
  Sequence sent;
  Sequence former;
};

TEST_F(CryptTest, EachEntryPointProvesTheTokenPresentOnceAndSendsItsOwnCommandsAsBefore) {
  const Sequence findContainer = {kSelect, kSelect, kRead};
  const Sequence createFile = Join({{kSelect}, kSerial, kPinSession, {kCreate}});
  // Whether a pair is there already (it decides whose PIN may serve), then
  // both key files are created (each PIN-protected), the pair is generated
  // and its public key read back.
  const Sequence generation = Join({kSelectApplication,
                                    {kSelect},
                                    kSerial,
                                    kSelectApplication,
                                    createFile,
                                    createFile,
                                    kPinSession,
                                    {kGenerate},
                                    kSelectApplication,
                                    {kSelect, kRead, kRead}});
  // The PIN proven by a 1-byte read under a session keyed by it.
  const Sequence verification = Join({kSerial,
                                      kSelectApplication,
                                      {kSelect, kSelect, kSecurityEnvironment},
                                      {kSecurityEnvironment},
                                      kPinSession,
                                      {kChallenge, kRead}});
  // The application and the certificate file selected for the size in its
  // first 10 bytes, and again for all 16 of them.
  const Sequence certificateRead = {kSelect, kSelect, kSelect, kRead,
                                    kSelect, kSelect, kSelect, kRead};
  const Sequence certificateWrite = Join({{kSelect, kSelect, kSelect, kSelect, kSelect, kSelect},
                                          kSerial,
                                          kPinSession,
                                          {kCreate, kUpdate}});
  // A search through all eight slots of the directory, then the first free
  // one written under the fixed-key session.
  const Sequence createKeySet =
      Join({kSelectApplication,
            Sequence(8, kRead),
            kSelectApplication,
            {kRead, kSecurityEnvironment, kSecurityEnvironment, kChallenge, kChallenge, kUpdate}});

  ProviderHandle acquired = 0, key = 0;
  const auto pin = [] { QueuePin(); };
  const Bytes certificate = {0x30, 0x82, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto signature = [&](const std::string& data) {
    const ProviderHandle hash = HashOf(CALG_SHA1, data);
    ASSERT_EQ(Sign(hash, AT_KEYEXCHANGE).size(), 128u) << std::hex << LastError();
    ASSERT_TRUE(Vel_CPDestroyHash(Provider(), hash));
  };
  const TokenSteps rows[] = {
      {"acquisition by name",
       {},
       [&] {
         const Acquired context = Acquire("any name", 0);
         ASSERT_TRUE(context.ok);
         acquired = context.handle;
       },
       Join({kSerial, {kProof}, findContainer}),
       Join({kSerial, kFormerRefresh, findContainer})},
      {"key generation", pin, [&] { key = GenerateTokenKey(AT_KEYEXCHANGE); },
       Join({{kProof}, generation}), Join({kFormerValidation, kFormerRefresh, generation})},
      {"PIN given",
       {},
       [&] {
         ASSERT_TRUE(Vel_CPSetProvParam(Provider(), PP_KEYEXCHANGE_PIN,
                                        reinterpret_cast<const std::uint8_t*>(kUserPin), 0));
       },
       Join({{kProof}, verification}),
       Join({kFormerValidation, kFormerRefresh, verification})},
      {"hash and signature, the PIN given before",
       {},
       [&] { signature("traced"); },
       Join({{kProof, kProof, kProof}, kPrivateKeyOperation, {kProof}}),
       Join({kFormerValidation, kFormerValidation, kFormerValidation, kFormerRefresh,
             kPrivateKeyOperation, kFormerValidation})},
      {"hash and signature with the PIN dialog", pin, [&] { signature(kTransactionText); },
       Join({{kProof, kProof, kProof}, kPrivateKeyOperation, {kProof}}),
       Join({kFormerValidation, kFormerValidation, kFormerValidation, kFormerRefresh,
             kPrivateKeyOperation, kFormerValidation})},
      {"decryption", pin,
       [&] {
         Bytes data = EncryptForToken(key, "traced");
         ClearTrace();  // the encryption's own presence check is not the decryption's
         ASSERT_EQ(Decrypt(key, &data), 0u);
       },
       Join({{kProof}, kPrivateKeyOperation}), Join({kFormerRefresh, kPrivateKeyOperation})},
      {"random, 16 bytes",
       {},
       [&] {
         std::uint8_t random[16];
         ASSERT_TRUE(Vel_CPGenRandom(Provider(), sizeof random, random));
       },
       {kProof, kChallenge, kChallenge},
       Join({kFormerValidation, kFormerRefresh, {kChallenge, kChallenge}})},
      {"container listing, first name",
       {},
       [&] {
         std::uint8_t name[65];  // the longest name and its zero
         std::uint32_t length = sizeof name;
         ASSERT_TRUE(Vel_CPGetProvParam(Provider(), PP_ENUMCONTAINERS, name, &length, CRYPT_FIRST));
       },
       Join({{kProof}, findContainer}),
       Join({kFormerValidation, kFormerRefresh, findContainer})},
      {"certificate write", pin,
       [&] {
         ASSERT_TRUE(Vel_CPSetKeyParam(Provider(), key, KP_CERTIFICATE, certificate.data(), 0));
       },
       Join({{kProof}, certificateWrite}),
       Join({kFormerValidation, kFormerRefresh, kFormerRefresh, certificateWrite})},
      {"certificate read, its size and then its bytes",
       {},
       [&] {
         std::uint32_t length = 0;
         ASSERT_TRUE(Vel_CPGetKeyParam(Provider(), key, KP_CERTIFICATE, nullptr, &length, 0));
         Bytes read(length);
         ASSERT_TRUE(Vel_CPGetKeyParam(Provider(), key, KP_CERTIFICATE, read.data(), &length, 0));
         EXPECT_EQ(read, certificate);
       },
       Join({{kProof}, certificateRead, {kProof}, certificateRead}),
       Join({kFormerValidation, kFormerRefresh, certificateRead, kFormerValidation, kFormerRefresh,
             certificateRead})},
      {"release", {}, [&] { ASSERT_EQ(Release(acquired), 0u); }, {kProof}, kFormerValidation},
      {"acquisition with CRYPT_NEWKEYSET",
       [&] {
         QueuePin();
         ASSERT_EQ(TokenDeleteCon(LookupContext(Provider())->Device, kDefaultContainerName),
                   kTokenOk);
       },
       [&] { ASSERT_TRUE(Acquire(nullptr, CRYPT_NEWKEYSET).ok) << std::hex << LastError(); },
       Join({kSerial, {kProof}, createKeySet}), Join({kSerial, kFormerRefresh, createKeySet})},
  };
  for (const TokenSteps& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.prepare) row.prepare();
    ClearTrace();
    row.run();
    const std::vector<Bytes> commands = TracedCommands();
    Sequence sent;
    for (const Bytes& command : commands) sent.push_back(command.at(1));
    EXPECT_EQ(sent, Instructions(row.sent));
    for (std::size_t i = 0; i < row.sent.size() && i < commands.size(); ++i) {
      if (row.sent[i] == kProof) {
        EXPECT_EQ(commands[i], kProofCommand) << "command " << i;
      }
    }
    // Only presence challenges went; every other command is sent as before, in its order.
    EXPECT_EQ(Without(row.sent, kProof), Without(row.former, kFormerCheck));
  }
}

TEST_F(CryptTest, TheTokenDecryptsWhatTheSoftwareProviderEncryptedForItsKey) {
  const ProviderHandle key = GenerateTokenKey(AT_KEYEXCHANGE);
  Bytes data = EncryptForToken(key, "for the token only");
  QueuePin();
  ASSERT_EQ(Decrypt(key, &data), 0u);
  EXPECT_EQ(std::string(data.begin(), data.end()), "for the token only");

  // A half block, and a block that is no encryption block, fail on the token path.
  Bytes half(64, 0x11);
  EXPECT_EQ(Decrypt(key, &half), static_cast<std::uint32_t>(NTE_BAD_KEY));
  Bytes noise(128);
  // A fixed pattern keeps the failure repeatable. Byte 0 comes out as 0 * 29 + 7 = 7, the value
  // checked after the call.
  for (int i = 0; i < 128; ++i) noise[i] = static_cast<std::uint8_t>(i * 29 + 7);
  // CryptoAPI blocks are little-endian, so the last byte is the most significant. A small value
  // there keeps the number below the 1024-bit modulus, and the failure then comes from the
  // padding, not from the range.
  noise[127] = 0x01;  // below the modulus
  QueuePin();
  EXPECT_EQ(Decrypt(key, &noise), static_cast<std::uint32_t>(NTE_BAD_KEY));
  EXPECT_EQ(noise[0], 7) << "nothing is written back on failure";

  // A bare public key has no private half on the token: refused without a PIN.
  ProviderHandle bare = 0;
  // The import yields the same public key under a new handle, but without a link to the pair on
  // the token.
  const Bytes blob = ExportPublicKey(key);
  ASSERT_TRUE(Vel_CPImportKey(Provider(), blob.data(), static_cast<std::uint32_t>(blob.size()), 0,
                              0, &bare));
  // Emptied here, so that the check below speaks for the bare key's decryption alone.
  host::Ui().pinPrompts.clear();
  Bytes forBare = EncryptForToken(key, "not for a bare key");
  EXPECT_EQ(Decrypt(bare, &forBare), static_cast<std::uint32_t>(NTE_BAD_KEY));
  EXPECT_TRUE(host::Ui().pinPrompts.empty());

  // RSA encryption by the software provider still needs the token there.
  Bytes block(128, 0);
  std::uint32_t length = 5;
  EXPECT_TRUE(Vel_CPEncrypt(Provider(), key, 0, TRUE, 0, block.data(), &length, 128));
  EXPECT_EQ(length, 128u);
  RemoveToken();
  // Set again because the successful call replaced the 5 with the block size of 128.
  length = 5;
  EXPECT_FALSE(Vel_CPEncrypt(Provider(), key, 0, TRUE, 0, block.data(), &length, 128));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(SCARD_E_NO_SMARTCARD));
}

// OAEP (SHA-1, as the system's providers make it) is decoded when asked
// for, a PKCS #1 v1.5 block otherwise; any other flag is refused unheeded.
TEST_F(CryptTest, TheTokenKeyDecryptsOaepWhenAskedAndRefusesOtherFlags) {
  const ProviderHandle key = GenerateTokenKey(AT_KEYEXCHANGE);
  const HCRYPTKEY publicKey = JudgeImport(ExportPublicKey(key));
  const std::string message = "wrapped with OAEP";
  Bytes oaep(128, 0);
  std::memcpy(oaep.data(), message.data(), message.size());
  DWORD length = static_cast<DWORD>(message.size());
  ASSERT_TRUE(CryptEncrypt(publicKey, 0, TRUE, CRYPT_OAEP, oaep.data(), &length, 128));
  CryptDestroyKey(publicKey);
  const auto decrypt = [&](Bytes data, std::uint32_t flags, std::uint32_t* error) {
    std::uint32_t size = static_cast<std::uint32_t>(data.size());
    *error = Vel_CPDecrypt(Provider(), key, 0, TRUE, flags, data.data(), &size) ? 0 : LastError();
    data.resize(*error == 0 ? size : 0);
    return std::string(data.begin(), data.end());
  };
  std::uint32_t error = 0;
  QueuePin();
  EXPECT_EQ(decrypt(oaep, CRYPT_OAEP, &error), message);
  EXPECT_EQ(error, 0u);
  QueuePin();
  decrypt(oaep, 0, &error);
  EXPECT_EQ(error, static_cast<std::uint32_t>(NTE_BAD_KEY)) << "no v1.5 block";
  host::ResetUi();
  decrypt(oaep, CRYPT_DECRYPT_RSA_NO_PADDING_CHECK, &error);
  EXPECT_EQ(error, static_cast<std::uint32_t>(NTE_BAD_FLAGS));
  EXPECT_TRUE(host::Ui().pinPrompts.empty()) << "refused before the token";
}

TEST_F(CryptTest, AesSessionKeysEncryptAndDecryptThroughTheSoftwareProvider) {
  for (ALG_ID algorithm : {CALG_AES_128, CALG_AES_192, CALG_AES_256}) {
    SCOPED_TRACE(algorithm);
    ProviderHandle key = 0;
    ASSERT_TRUE(Vel_CPGenKey(Provider(), algorithm, CRYPT_EXPORTABLE, &key)) << std::hex
                                                                           << LastError();
    std::uint32_t bits = 0, size = sizeof bits;
    ASSERT_TRUE(Vel_CPGetKeyParam(Provider(), key, KP_KEYLEN, reinterpret_cast<std::uint8_t*>(&bits),
                                  &size, 0));
    EXPECT_EQ(bits, algorithm == CALG_AES_128 ? 128u : algorithm == CALG_AES_192 ? 192u : 256u);
    ProviderHandle copy = 0;
    ASSERT_TRUE(Vel_CPDuplicateKey(Provider(), key, nullptr, 0, &copy));
    const std::string message = "under an AES session key";
    Bytes data(64, 0);
    std::memcpy(data.data(), message.data(), message.size());
    std::uint32_t length = static_cast<std::uint32_t>(message.size());
    ASSERT_TRUE(Vel_CPEncrypt(Provider(), key, 0, TRUE, 0, data.data(), &length, 64));
    EXPECT_EQ(length, 32u) << "two AES blocks";
    ASSERT_TRUE(Vel_CPDecrypt(Provider(), copy, 0, TRUE, 0, data.data(), &length));
    EXPECT_EQ(std::string(data.begin(), data.begin() + length), message);
  }
}

TEST_F(CryptTest, ChainedEncryptionNeedsTheTokenOnlyForTheFinalCall) {
  ProviderHandle key = 0;
  ASSERT_TRUE(Vel_CPGenKey(Provider(), CALG_3DES, 0, &key));
  // The session key exists by now. From here on, whatever succeeds does so without a token.
  RemoveToken();
  Bytes data(32, 0x42);
  std::uint32_t length = 16;
  EXPECT_TRUE(Vel_CPEncrypt(Provider(), key, 0, FALSE, 0, data.data(), &length, 32));
  length = 8;
  EXPECT_TRUE(Vel_CPEncrypt(Provider(), key, 0, FALSE, 0, data.data() + 16, &length, 16));
  length = 8;
  // The final call on 8 bytes would need 16 with padding, yet the buffer size given is 8. The
  // missing token is the error reported, so presence is checked before the software provider sees
  // the data.
  EXPECT_FALSE(Vel_CPEncrypt(Provider(), key, 0, TRUE, 0, data.data() + 24, &length, 8));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(SCARD_E_NO_SMARTCARD));
  length = 16;
  // Decryption follows the same rule: a middle part passes without the token, the final one does
  // not.
  EXPECT_TRUE(Vel_CPDecrypt(Provider(), key, 0, FALSE, 0, data.data(), &length));
  EXPECT_FALSE(Vel_CPDecrypt(Provider(), key, 0, TRUE, 0, data.data(), &length));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(SCARD_E_NO_SMARTCARD));
}

TEST_F(CryptTest, HandleChecksOfEncryptionAndDecryption) {
  ProviderHandle key = 0, otherKey = 0;
  ASSERT_TRUE(Vel_CPGenKey(Provider(), CALG_RC4, 0, &key));
  const Acquired other = Acquire(nullptr, 0);
  ASSERT_TRUE(other.ok);
  ASSERT_TRUE(Vel_CPGenKey(other.handle, CALG_RC4, 0, &otherKey));
  // A valid hash of the other context, used below both as a foreign hash and as something that is
  // no key.
  const ProviderHandle foreignHash = HashOf(CALG_SHA1, "h", other.handle);
  Bytes data(16, 1);
  std::uint32_t length = 16;
  const struct {
    ProviderHandle key, hash;
    std::uint32_t encryptError, decryptError;
  } cases[] = {
      {key, foreignHash, static_cast<std::uint32_t>(NTE_BAD_HASH),
       static_cast<std::uint32_t>(NTE_BAD_HASH)},
      {otherKey, 0, static_cast<std::uint32_t>(ERROR_INVALID_HANDLE),
       static_cast<std::uint32_t>(ERROR_INVALID_HANDLE)},
      {foreignHash, 0, static_cast<std::uint32_t>(NTE_BAD_KEY),  // a hash's handle is no key
       static_cast<std::uint32_t>(NTE_BAD_KEY)},
  };
  // Both directions must give the same error, so a caller can treat a bad handle alike in each.
  for (const auto& c : cases) {
    EXPECT_FALSE(Vel_CPEncrypt(Provider(), c.key, c.hash, TRUE, 0, data.data(), &length, 16));
    EXPECT_EQ(LastError(), c.encryptError);
    EXPECT_FALSE(Vel_CPDecrypt(Provider(), c.key, c.hash, TRUE, 0, data.data(), &length));
    EXPECT_EQ(LastError(), c.decryptError);
  }
}

// A silent context on the container, and a second, ordinary one that made
// its key pairs (generation verifies the PIN for the context that runs it).
class SilentTest : public CryptTest {
 protected:
  SilentTest() : CryptTest() {}
  void SetUp() override {
    CryptTest::SetUp();
    const Acquired silent = Acquire(nullptr, CRYPT_SILENT);
    ASSERT_TRUE(silent.ok);
    silent_ = silent.handle;
    exchange_ = GenerateTokenKey(AT_KEYEXCHANGE);
    ASSERT_TRUE(Vel_CPGetUserKey(silent_, AT_KEYEXCHANGE, &silentExchange_));
    host::Ui().pinPrompts.clear();
  }
  // Each signature of other data: the same signature asked again at once
  // would be the one just made.
  std::uint32_t SignSilently() {
    ProviderHandle hash = HashOf(CALG_SHA1, "silent " + std::to_string(++signatures_), silent_);
    std::uint8_t signature[128];
    std::uint32_t length = sizeof signature;
    return Vel_CPSignHash(silent_, hash, AT_KEYEXCHANGE, nullptr, 0, signature, &length)
               ? 0
               : LastError();
  }
  std::uint32_t SetPin(const char* pin) {
    return Vel_CPSetProvParam(silent_, PP_KEYEXCHANGE_PIN,
                              reinterpret_cast<const std::uint8_t*>(pin), 0)
               ? 0
               : LastError();
  }
  // A user who is asked gets through: the PIN and a device choice are queued,
  // so a dialog shown by mistake lets the call succeed.
  static void QueueAnswers() {
    host::ResetUi();
    QueuePin();
    host::Ui().deviceChoices.push_back(0);
  }
  static void ExpectNothingShown() {
    const host::UiScript& ui = host::Ui();
    EXPECT_TRUE(ui.pinPrompts.empty());
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_TRUE(ui.deviceDialogs.empty());
    EXPECT_EQ(ui.waitOpened, 0);
    EXPECT_EQ(ui.pinAnswers.size(), 1u);
  }
  ProviderHandle silent_ = 0, exchange_ = 0, silentExchange_ = 0;
  int signatures_ = 0;
};

TEST_F(SilentTest, SilentContextSignsOnlyAfterThePinWasGiven) {
  // Must exist before the first signature, whose log line is looked for below.
  LogCapture log;
  EXPECT_EQ(SignSilently(), static_cast<std::uint32_t>(NTE_SILENT_CONTEXT));
  bool logged = false;
  for (const std::string& line : log.Messages()) logged = logged || line == "SignHash-2304!";
  EXPECT_TRUE(logged);
  // A wrong PIN is refused at once and does not count as given, as the next signature shows.
  EXPECT_EQ(SetPin("654321"), static_cast<std::uint32_t>(NTE_FAIL));
  EXPECT_EQ(SignSilently(), static_cast<std::uint32_t>(NTE_SILENT_CONTEXT));
  EXPECT_EQ(SetPin(kUserPin), 0u);
  EXPECT_EQ(SignSilently(), 0u);
  EXPECT_TRUE(host::Ui().pinPrompts.empty()) << "a silent context shows no dialog";
}

TEST_F(SilentTest, SilentContextDecryptsOnlyAfterThePinWasGiven) {
  Bytes data = EncryptForToken(exchange_, "quiet");
  // The refused attempt gets a copy because decryption works in place and the block is needed
  // again.
  Bytes copy = data;
  EXPECT_EQ(Decrypt(silentExchange_, &copy, silent_),
            static_cast<std::uint32_t>(NTE_SILENT_CONTEXT));
  EXPECT_EQ(SetPin(kUserPin), 0u);
  ASSERT_EQ(Decrypt(silentExchange_, &data, silent_), 0u);
  EXPECT_EQ(std::string(data.begin(), data.end()), "quiet");
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
}
TEST_F(SilentTest, AfterTheFirstPrivateKeyOperationASilentContextFailsInsteadOfAsking) {
  ASSERT_EQ(SetPin(kUserPin), 0u);
  QueueAnswers();
  ASSERT_EQ(SignSilently(), 0u) << "the first private-key operation may use the given PIN";
  // An ordinary context would ask for the PIN at this point. The silent one must fail although an
  // answer is waiting.
  EXPECT_EQ(SignSilently(), static_cast<std::uint32_t>(NTE_SILENT_CONTEXT));
  Bytes data = EncryptForToken(exchange_, "quiet");
  EXPECT_EQ(Decrypt(silentExchange_, &data, silent_),
            static_cast<std::uint32_t>(NTE_SILENT_CONTEXT));
  ExpectNothingShown();
  // The ban ends with the silent call: an ordinary context still asks.
  EXPECT_EQ(Sign(HashOf(CALG_SHA1, "aloud"), AT_KEYEXCHANGE).size(), 128u);
  // The prompt used the answer queued at the start, which the silent calls had left in place.
  EXPECT_EQ(host::Ui().pinPrompts.size(), 1u);
}

TEST_F(SilentTest, WithoutACachedPinEveryTokenWriteFailsBeforeItsCommand) {
  const Bytes privateBlob = JudgeKeyBlob(AT_KEYEXCHANGE, PRIVATEKEYBLOB);
  const Bytes certificate = {0x30, 0x82, 0x00, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const struct {
    const char* name;
    std::function<int()> call;
  } cases[] = {
      {"key generation",
       [&] {
         ProviderHandle key = 0;
         return Vel_CPGenKey(silent_, AT_SIGNATURE, 0, &key);
       }},
      {"certificate",
       [&] {
         return Vel_CPSetKeyParam(silent_, silentExchange_, KP_CERTIFICATE, certificate.data(), 0);
       }},
      {"key import",
       [&] {
         ProviderHandle key = 0;
         return Vel_CPImportKey(silent_, privateBlob.data(),
                                static_cast<std::uint32_t>(privateBlob.size()), 0, 0, &key);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearPinFromMem(nullptr);
    QueueAnswers();
    ClearTrace();
    EXPECT_FALSE(c.call());
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_SILENT_CONTEXT));
    ExpectNothingShown();
    for (int instruction : TracedInstructions()) {
      EXPECT_NE(instruction, kCreate);
      EXPECT_NE(instruction, kGenerate);
    }
  }
}

TEST_F(SilentTest, WithTheGivenPinSilentKeyGenerationShowsNoWaitWindow) {
  // Starts from an empty cache, so the PIN set through the silent context is the one that
  // generation uses.
  ClearPinFromMem(nullptr);
  ASSERT_EQ(SetPin(kUserPin), 0u);
  QueueAnswers();
  ProviderHandle key = 0;
  ASSERT_TRUE(Vel_CPGenKey(silent_, AT_SIGNATURE, 0, &key)) << std::hex << LastError();
  ExpectNothingShown();
  std::uint32_t length = 0;
  EXPECT_TRUE(Vel_CPExportKey(silent_, key, 0, PUBLICKEYBLOB, 0, nullptr, &length));
  // A blob header of 8 bytes, an RSA header of 12 and a 1024-bit modulus of 128 add up to 148.
  EXPECT_EQ(length, 148u) << "the new pair's public half was read back";
}
}  // namespace
}  // namespace vel::test
