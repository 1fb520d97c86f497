// Key-pair generation, the private-key operation and key import against a
// simulated token, with OpenSSL judging keys and signatures.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "card/apdu.h"
#include "platform/host/host_system.h"
#include "support/log.h"
#include "tests/host/pin/pin_fixture.h"
#include "tests/host/pin/rsa_oracle.h"
#include "token/files.h"
#include "token/keyops.h"
#include "token/pin_use.h"

namespace vel::test {
namespace {
constexpr char kMessage[] = "pay 100.00 to account 6222";

// Generate, ImportParts and Import hand back the token call's own result, so a test can expect a
// refusal as well as a success. CreateKeyFiles asserts instead, since it only prepares the token.
class KeyOpsTest : public PinTokenTest {
 protected:
  int Generate(const ContainerRecord& record) {
    return TokenGenKeyPair(handle_, record.SignPublic.Path, record.SignPublic.Length,
                           record.SignPrivate.Path, record.SignPrivate.Length,
                           record.SignKeyNumber);
  }

  // Signs kMessage with the container's signature key; the signature most
  // significant byte first, empty on failure.
  Bytes Sign(const ContainerRecord& record, const TransactionInfo* info = nullptr,
             std::uint16_t flag = 0) {
    // The token call works least significant byte first, the reverse of what Sha1SignatureBlock
    // and the verifier use. The block is therefore turned round on the way in and the signature on
    // the way out.
    Bytes block = Sha1SignatureBlock(kMessage);
    std::reverse(block.begin(), block.end());
    std::uint8_t output[kRsaOutputCapacity] = {};
    int outputLength = 0;
    if (TokenRsaPrivate(handle_, record.SignPrivate.Path, record.SignPrivate.Length,
                        record.SignKeyNumber, block.data(), static_cast<int>(block.size()),
                        output, &outputLength, info, flag) != 0)
      return {};
    Bytes signature(output, output + outputLength);
    std::reverse(signature.begin(), signature.end());
    return signature;
  }

  // Creates both key files of the signature pair, the PIN coming from the cache.
  void CreateKeyFiles(const ContainerRecord& record) {
    // This verification fills the PIN cache that both creations draw on, so neither opens a
    // dialog. A failed ASSERT leaves only this helper: the calling test goes on with the failure
    // recorded.
    ASSERT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
    // The creations below name a file by just the two id bytes at Path + 4, so the application
    // directory has to be the selected one first.
    ASSERT_EQ(SelectPath(handle_, kPathApplication, sizeof kPathApplication, nullptr), kSwSuccess);
    ASSERT_EQ(TokenCreateBin(handle_, record.SignPrivate.Path + 4, 0, kFileKindPrivateKey), 0);
    ASSERT_EQ(TokenCreateBin(handle_, record.SignPublic.Path + 4, 0, kFileKindPublicKey), 0);
    // With the cache emptied, the next protected operation has to ask, which the tests that count
    // prompts or queue a wrong PIN depend on.
    WipePinCache();
  }

  // The key's parts as the provider passes them; the public record points
  // into modulus and exponent, which the caller keeps.
  static RsaPrivateParts PrivatePartsOf(const OracleKey& key) {
    // The fields are filled by position: the coefficient comes before the two CRT exponents here,
    // although the private-key file holds it after them. The record only points into key, so key
    // has to outlive the call that uses it.
    return {static_cast<std::uint32_t>(key.bits), key.privateExponent.data(), key.prime1.data(),
            key.prime2.data(), key.coefficient.data(), key.exponent1.data(),
            key.exponent2.data()};
  }

  int ImportParts(const ContainerRecord& record, const RsaPrivateParts& privateKey,
                  const PublicKeyParts& publicKey) {
    return Vel_TokenImportRsaKeyObj(handle_, &privateKey, &publicKey, record.SignPublic.Path,
                                    record.SignPublic.Length, record.SignPrivate.Path,
                                    record.SignPrivate.Length);
  }

  int Import(const ContainerRecord& record, const OracleKey& key) {
    // The public record points into these two local copies, which live until ImportParts has
    // returned.
    Bytes modulus = key.modulus;
    Bytes exponent = key.exponent;
    const PublicKeyParts publicKey{static_cast<std::uint32_t>(key.bits), modulus.data(),
                                   exponent.data()};
    return ImportParts(record, PrivatePartsOf(key), publicKey);
  }
};

TEST_F(KeyOpsTest, GenerationOnAContainerWithoutKeyFilesCreatesBothAskingOnce) {
  const ContainerRecord record = CreateContainer("generate");
  // A dialog that finds no queued PIN counts as cancelled, so creating two files and generating
  // the pair have to get by on this single entry.
  QueuePins({kUserPin});
  ASSERT_EQ(Generate(record), 0);
  ASSERT_EQ(host::Ui().pinPrompts.size(), 1u);
  EXPECT_FALSE(host::Ui().pinPrompts[0].waitDialogOpen);
  EXPECT_EQ(host::Ui().waitOpened, 1);
  EXPECT_EQ(host::Ui().waitClosed, 1);
  const auto publicFile = File(FileIdOf(record.SignPublic));
  ASSERT_TRUE(publicFile.has_value());
  // 194 bytes are 2 for the bit length, 128 for the modulus and 64 for the exponent field. The bit
  // length is stored low byte first: 00 04 is 0x0400, or 1024.
  ASSERT_EQ(publicFile->size(), 194u);
  EXPECT_EQ((*publicFile)[0], 0x00);
  EXPECT_EQ((*publicFile)[1], 0x04);
  const auto privateFile = File(FileIdOf(record.SignPrivate));
  ASSERT_TRUE(privateFile.has_value());
  // Five CRT parts of 64 bytes each make 5 * 64 = 320.
  EXPECT_EQ(privateFile->size(), 320u);
}

TEST_F(KeyOpsTest, AfterUserVerificationGenerationRunsWithoutTheDialog) {
  const ContainerRecord record = CreateContainer("verified");
  // Verification leaves the PIN in the cache, and both the file creations and the generation take
  // it from there. No PIN is queued, so a dialog would also fail the run.
  ASSERT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  EXPECT_EQ(Generate(record), 0);
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
}

TEST_F(KeyOpsTest, TheWaitDialogCoversEachGenerationRunAndNeverThePinDialog) {
  const ContainerRecord record = CreateContainer("wait");
  // Cancelled at the first key-file creation: no wait dialog, no file.
  EXPECT_EQ(Generate(record), -1);
  EXPECT_EQ(host::Ui().waitOpened, 0);
  EXPECT_FALSE(File(FileIdOf(record.SignPrivate)).has_value());

  // This adds no prompt of its own. Nothing resets the UI record in this test, so the counts below
  // still include the cancelled run above.
  CreateKeyFiles(record);
  // A wrong PIN is judged as for every other operation: the tries left are
  // shown, OK brings the dialog back, and the right PIN generates.
  QueuePins({kWrongPin, kUserPin});
  EXPECT_EQ(Generate(record), 0);
  ASSERT_EQ(host::Ui().messages.size(), 1u);
  // One wrong PIN leaves 9 tries, and the message has to name that number.
  EXPECT_NE(host::Ui().messages[0].text.find(L"9"), std::wstring::npos);
  // The three prompts are the cancelled one from the first run, then the wrong and the right PIN
  // of this one.
  ASSERT_EQ(host::Ui().pinPrompts.size(), 3u);
  for (const host::PinPrompt& prompt : host::Ui().pinPrompts) EXPECT_FALSE(prompt.waitDialogOpen);
  // The run with the wrong PIN opened and closed the wait dialog too, so two attempts give two of
  // each. Closing it between them is what keeps it from covering the second PIN dialog.
  EXPECT_EQ(host::Ui().waitOpened, 2);
  EXPECT_EQ(host::Ui().waitClosed, 2);

  // Cancelled with the key files in place: still no wait dialog.
  WipePinCache();
  EXPECT_EQ(Generate(record), -1);
  EXPECT_EQ(host::Ui().waitOpened, 2);
}

TEST_F(KeyOpsTest, SignaturesVerifyAndOnlyTheFirstMayUseTheCachedPin) {
  const ContainerRecord record = CreateContainer("sign");
  ASSERT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  ASSERT_EQ(Generate(record), 0);
  const Bytes publicFile = *File(FileIdOf(record.SignPublic));

  const Bytes first = Sign(record);
  ASSERT_EQ(first.size(), 128u);
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
  EXPECT_TRUE(VerifyWithPublicKeyFile(publicFile, first, kMessage));
  // The first signature clears this flag. The PIN may still sit in the cache, but the next
  // signature has to ask for it again.
  EXPECT_FALSE(CachedPinUsable);

  QueuePins({kUserPin});
  const Bytes second = Sign(record);
  EXPECT_EQ(host::Ui().pinPrompts.size(), 1u);
  EXPECT_TRUE(VerifyWithPublicKeyFile(publicFile, second, kMessage));
  // One changed digit has to break the verification; without this check a verifier that accepted
  // everything would pass the test.
  EXPECT_FALSE(VerifyWithPublicKeyFile(publicFile, second, "pay 900.00 to account 6222"));
}

// A caller that holds the PIN (given to its context) has it serve a
// private-key operation after the first; a scope that asks shows the dialog
// even for the first.
TEST_F(KeyOpsTest, TheScopeDecidesWhetherACachedPinServesAPrivateKeyOperation) {
  const ContainerRecord record = CreateContainer("scoped");
  ASSERT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  ASSERT_EQ(Generate(record), 0);
  {
    const CachedPinScope ask(CachedPinUse::Ask);
    QueuePins({kUserPin});
    EXPECT_EQ(Sign(record).size(), 128u);
    EXPECT_EQ(host::Ui().pinPrompts.size(), 1u);
  }
  ASSERT_FALSE(CachedPinUsable);
  {
    const CachedPinScope given(CachedPinUse::Given);
    EXPECT_EQ(Sign(record).size(), 128u);
    EXPECT_EQ(host::Ui().pinPrompts.size(), 1u) << "no second dialog";
  }
}

TEST_F(KeyOpsTest, ABlockOfAnyOtherLengthIsRefusedBeforeThePinOrACommand) {
  const ContainerRecord record = CreateContainer("length");
  ASSERT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  ASSERT_EQ(Generate(record), 0);
  // With the flag clear, a run that got as far as the PIN would drop the
  // cached PIN and show the dialog.
  CachedPinUsable = false;
  QueuePins({kUserPin});
  // Generation has just talked to the token, so its exchanges are dropped here and whatever is
  // recorded later comes from the refused calls.
  Transport().Clear();
  // 127 and 129 sit on either side of the one accepted length, 128. The input buffer holds 256
  // bytes, so even the longest case stays inside it.
  for (int length : {0, 64, 127, 129, 256}) {
    SCOPED_TRACE(length);
    std::uint8_t input[256] = {};
    std::uint8_t output[kRsaOutputCapacity] = {};
    // A value no real call would give: finding it unchanged shows that a refusal leaves the
    // caller's length alone.
    int outputLength = -7;
    EXPECT_EQ(TokenRsaPrivate(handle_, record.SignPrivate.Path, record.SignPrivate.Length,
                              record.SignKeyNumber, input, length, output, &outputLength, nullptr,
                              0),
              -1);
    EXPECT_EQ(outputLength, -7);
  }
  EXPECT_TRUE(Transport().Exchanges().empty()) << "a command reached the token";
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
  char pin[kPinFieldSize] = {};
  EXPECT_EQ(PinCacheLookup(kFirstSerial, pin), 0) << "the cached PIN was dropped";
}

TEST_F(KeyOpsTest, TransactionLinesAreShownAndLoggedOnlyWithTheTransactionFlag) {
  const ContainerRecord record = CreateContainer("lines");
  ASSERT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  ASSERT_EQ(Generate(record), 0);
  // Generation left the cached PIN usable; clearing the flag makes the first signature ask like
  // the later ones, so each case logs the same three steps.
  CachedPinUsable = false;

  const std::filesystem::path logDirectory = std::filesystem::path(StateDirectory()) / "log";
  std::filesystem::create_directory(logDirectory);
  std::strcpy(LogDirectory, logDirectory.c_str());
  host::SetFixedLocalTime(LocalTime{2024, 3, 5, 14, 3, 27, 42});
  // The digits follow the fixed time: day 05, hour 14, minute 03, second 27, millisecond 042. The
  // literal is split because a hex escape takes in every hex digit after it, so "\xD5" directly
  // followed by 14 would become a single escape.
  const std::string prefix =
      "T--05\xC8\xD5" "14\xCA\xB1" "03\xB7\xD6" "27\xC3\xEB" "042\xBA\xC1\xC3\xEB--";

  static TransactionInfo info{};
  info.Count = 2;
  struct Case {
    const TransactionInfo* info;
    std::uint16_t flag;
    const char* operation;
    bool shown;
  };
  // Both a record and flag 1 are needed for the transaction display; with either one missing the
  // signature still succeeds, as a general one.
  const Case cases[] = {{&info, 1, "trade sign echo", true},
                        {&info, 0, "general trade sign", false},
                        {nullptr, 1, "general trade sign", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // The log is named after year and month, 202403 here, so all cases would share one file.
    // Removing it lets each case compare the whole content.
    std::filesystem::remove(logDirectory / "202403.log");
    host::ResetUi();
    QueuePins({kUserPin});
    ASSERT_EQ(Sign(record, c.info, c.flag).size(), 128u);
    ASSERT_EQ(host::Ui().pinPrompts.size(), 1u);
    EXPECT_EQ(host::Ui().pinPrompts[0].withTransaction, c.shown);
    std::ifstream file(logDirectory / "202403.log", std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    const std::string op = c.operation;
    EXPECT_EQ(content.str(), prefix + op + ": begin input the PIN!\n" + prefix + op +
                                 ": end input the PIN! rv=0x1\n" + prefix +
                                 "JudgePinSmRv! sn = 1234ABCDEF, rv=0x9000\n");
  }
  // The fixed time and the log directory are process-wide, so both are put back for the tests that
  // run after this one.
  host::SetFixedLocalTime(std::nullopt);
  LogDirectory[0] = '\0';
}

TEST_F(KeyOpsTest, AWrongThenRightPinImportsTheKeyPartsIntoBothFiles) {
  const ContainerRecord record = CreateContainer("import");
  CreateKeyFiles(record);
  const OracleKey key = GenerateOracleKey(1024);
  QueuePins({kWrongPin, kUserPin});
  // Dropping the trace of the file creations leaves only the import's own commands to be checked.
  Service().ClearTrace();
  ASSERT_EQ(Import(record, key), 0);
  EXPECT_EQ(host::Ui().pinPrompts.size(), 2u);
  // The public-key file, plainly: its bit length struck out, the tail, the
  // head with the new bit length last (offsets are P1 P2).
  std::vector<std::pair<int, int>> plainWrites;
  for (const Bytes& command : CommandsWithIns(0xD6)) {
    // Class byte 00 marks a plain command. The private-key writes carry another class and so stay
    // out of this list.
    if (command[0] == 0x00) plainWrites.push_back({command[2] * 256 + command[3], command[4]});
  }
  // The tail starts at 128 and its 66 bytes end at 194, the file size. With the head last, an
  // interrupted import leaves a file whose bit length is still struck out.
  EXPECT_EQ(plainWrites, (std::vector<std::pair<int, int>>{{0, 2}, {128, 66}, {0, 128}}));

  // This order is the private-key file's layout, with the coefficient last; the parts are joined
  // without headers or padding.
  Bytes object;
  for (const Bytes* part : {&key.prime1, &key.prime2, &key.exponent1, &key.exponent2,
                            &key.coefficient})
    object.insert(object.end(), part->begin(), part->end());
  EXPECT_EQ(File(FileIdOf(record.SignPrivate)), object);

  Bytes publicFile{0x00, 0x04};
  publicFile.insert(publicFile.end(), key.modulus.begin(), key.modulus.end());
  // Only three exponent bytes are stored: 2 + 128 + 3 = 133 bytes, and zeros fill the rest up to
  // 194.
  publicFile.insert(publicFile.end(), key.exponent.begin(), key.exponent.begin() + 3);
  publicFile.resize(194, 0);
  EXPECT_EQ(File(FileIdOf(record.SignPublic)), publicFile);

  // The token signs with what was imported.
  QueuePins({kUserPin});
  EXPECT_TRUE(VerifyWithPublicKeyFile(publicFile, Sign(record), kMessage));
}

TEST_F(KeyOpsTest, ABiggerKeyThanTheTokenHoldsIsRefusedWithoutWriting) {
  const ContainerRecord record = CreateContainer("big");
  CreateKeyFiles(record);
  const auto privateBefore = File(FileIdOf(record.SignPrivate));
  const auto publicBefore = File(FileIdOf(record.SignPublic));
  Service().ClearTrace();
  // With a PIN at hand, a cancelled dialog cannot be the cause of the failure, which leaves the
  // key size.
  QueuePins({kUserPin});
  EXPECT_EQ(Import(record, GenerateOracleKey(2048)), -1);
  EXPECT_TRUE(CommandsWithIns(0xD6).empty());
  EXPECT_EQ(File(FileIdOf(record.SignPrivate)), privateBefore);
  EXPECT_EQ(File(FileIdOf(record.SignPublic)), publicBefore);
}
// Every part is checked before the first write: a refused import leaves
// the container's old pair whole, and no PIN is asked for.
TEST_F(KeyOpsTest, ARefusedImportLeavesTheOldKeyPairIntact) {
  const ContainerRecord record = CreateContainer("keep");
  CreateKeyFiles(record);
  QueuePins({kUserPin});
  // A real pair goes in first, so the later comparisons would notice any change to a usable key,
  // not just to freshly created files.
  ASSERT_EQ(Import(record, GenerateOracleKey(1024)), 0);
  const auto privateBefore = File(FileIdOf(record.SignPrivate));
  const auto publicBefore = File(FileIdOf(record.SignPublic));

  const OracleKey key = GenerateOracleKey(1024);
  Bytes modulus = key.modulus;
  Bytes exponent = key.exponent;
  // Even in either byte order, since both end bytes are zero.
  Bytes evenExponent = {0x00, 0x01, 0x00, 0x00};
  const PublicKeyParts good{1024, modulus.data(), exponent.data()};
  // Each bad record is a copy of the good one with a single field spoiled, so a case fails for
  // that field alone.
  RsaPrivateParts shortPrivate = PrivatePartsOf(key);
  shortPrivate.BitLength = 512;
  RsaPrivateParts noPrime = PrivatePartsOf(key);
  noPrime.Prime2 = nullptr;
  const struct {
    const char* name;
    RsaPrivateParts privateKey;
    PublicKeyParts publicKey;
  } cases[] = {
      {"public half of 512 bits", PrivatePartsOf(key), {512, modulus.data(), exponent.data()}},
      {"public half of 2048 bits", PrivatePartsOf(key), {2048, modulus.data(), exponent.data()}},
      {"private half of 512 bits", shortPrivate, good},
      {"a prime missing", noPrime, good},
      {"no modulus", PrivatePartsOf(key), {1024, nullptr, exponent.data()}},
      {"an even exponent", PrivatePartsOf(key), {1024, modulus.data(), evenExponent.data()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service().ClearTrace();
    host::ResetUi();
    EXPECT_EQ(ImportParts(record, c.privateKey, c.publicKey), -1);
    EXPECT_TRUE(CommandsWithIns(0xD6).empty());
    EXPECT_TRUE(host::Ui().pinPrompts.empty());
    EXPECT_EQ(File(FileIdOf(record.SignPrivate)), privateBefore);
    EXPECT_EQ(File(FileIdOf(record.SignPublic)), publicBefore);
  }
}

// A generator failure sends nothing in place of the host random: the import
// fails before its session, with the old key in place.
TEST_F(KeyOpsTest, AFailedHostRandomFailsTheImportBeforeItsSession) {
  const ContainerRecord record = CreateContainer("norandom");
  CreateKeyFiles(record);
  const auto privateBefore = File(FileIdOf(record.SignPrivate));
  ASSERT_EQ(Vel_ToKenVerifyUser(handle_, kUserPin, 6), 0);
  Service().ClearTrace();
  // The serial read draws first; the import's own draw is the second of 8 bytes.
  int draws = 0;
  // Only draws of 8 bytes are counted, because && skips the increment for other sizes. The first
  // one passes, the second fails, and a later one would pass again.
  host::SetOsRandomFailure([&](std::size_t count) { return count == 8 && ++draws == 2; });
  const int result = Import(record, GenerateOracleKey(1024));
  // The hook refers to the local draws, so it has to be removed before this test returns.
  host::SetOsRandomFailure(nullptr);
  EXPECT_EQ(result, -1);
  // Exactly two draws also shows that the import does not try again after the failure.
  EXPECT_EQ(draws, 2);
  EXPECT_TRUE(CommandsWithIns(0xD6).empty());
  EXPECT_EQ(CommandsWithIns(0x22).size(), 1u) << "only the serial read's session";
  EXPECT_EQ(File(FileIdOf(record.SignPrivate)), privateBefore);
}
}  // namespace
}  // namespace vel::test
