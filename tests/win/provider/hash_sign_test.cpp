// Hashes and signatures: the signature blocks judged by the software provider,
// the key specs, the refused algorithms with their log lines, the size query,
// transaction lines kept with the hash, and the handle checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "platform/host/host_ui.h"
#include "provider/capi_values.h"
#include "provider/entry_points.h"
#include "provider/registry.h"
#include "tests/win/provider/token_key_fixture.h"
#include "token/pin.h"

namespace vel::test {
namespace {
using HashSignTest = TokenKeyTest;

// The worked example: four markers, then three items of four quoted fields.
const std::string kTransaction =
    "SH SN IN SI|\"1\";\"Payee\";\"-\";\"Shop\";|\"0\";\"Memo\";\"-\";\"x\";|"
    "\"1\";\"Amount\";\"-\";\"100.00\";|";

// Matches a part anywhere in a line and keeps the log order. Searching for HashData therefore also
// finds lines that begin with P_HashData.
std::vector<std::string> LinesWith(const LogCapture& log, const char* part) {
  std::vector<std::string> lines;
  for (const std::string& line : log.Messages())
    if (line.find(part) != std::string::npos) lines.push_back(line);
  return lines;
}

// The pointer belongs to the hash record: it must not be kept once the hash is destroyed or has
// taken another transaction text. Null means either an unknown handle or a hash without lines.
const TransactionInfo* LinesOf(ProviderHandle hash) {
  const HashRef record = LookupHash(hash);
  return record ? record->Transaction.get() : nullptr;
}

TEST_F(HashSignTest, SignatureBlocksOfTheFourAlgorithmsVerify) {
  GenerateTokenKey(AT_SIGNATURE);
  ProviderHandle user = 0;
  ASSERT_TRUE(Vel_CPGetUserKey(Provider(), AT_SIGNATURE, &user));
  const Bytes publicKey = ExportPublicKey(user);
  const std::string data = "the data signed";
  const struct {
    ALG_ID algorithm;
    // CRYPT_NOHASHOID leaves the algorithm's identifier out of the signature block, so signing and
    // verifying have to be given the same flags.
    DWORD flags;
  } cases[] = {{CALG_MD2, 0}, {CALG_MD5, 0}, {CALG_SHA1, 0}, {CALG_MD5, CRYPT_NOHASHOID}};
  for (const auto& c : cases) {
    QueuePin();  // the first signature may use the cached PIN, later ones ask
    const ProviderHandle hash = HashOf(c.algorithm, data);
    const Bytes signature = Sign(hash, AT_SIGNATURE, c.flags);
    ASSERT_EQ(signature.size(), 128u) << std::hex << c.algorithm << " " << LastError();
    EXPECT_TRUE(JudgeVerifies(publicKey, c.algorithm, data, signature, c.flags)) << c.algorithm;
    // The provider must accept its own signature too, on the same hash that was just signed.
    EXPECT_TRUE(
        Vel_CPVerifySignature(Provider(), hash, signature.data(), 128, user, nullptr, c.flags));
    Bytes forged = signature;
    // One flipped bit has to break the signature, otherwise the successful checks above would
    // prove little.
    forged[5] ^= 1;
    EXPECT_FALSE(JudgeVerifies(publicKey, c.algorithm, data, forged, c.flags));
  }
  // SSL3 SHAMD5: a 36-byte value set directly, signed without prefix.
  Bytes value(36);
  for (int i = 0; i < 36; ++i) value[i] = static_cast<std::uint8_t>(i + 1);
  ProviderHandle hash = 0;
  ASSERT_TRUE(Vel_CPCreateHash(Provider(), CALG_SSL3_SHAMD5, 0, 0, &hash));
  ASSERT_TRUE(Vel_CPSetHashParam(Provider(), hash, HP_HASHVAL, value.data(), 0));
  QueuePin();
  const Bytes signature = Sign(hash, AT_SIGNATURE);
  ASSERT_EQ(signature.size(), 128u);
  HCRYPTHASH judgeHash = 0;
  const HCRYPTKEY judgeKey = JudgeImport(publicKey);
  // JudgeVerifies starts from data, but here just the finished value exists, so the judge's hash
  // is built by hand and given the same 36 bytes.
  ASSERT_TRUE(CryptCreateHash(Judge(), CALG_SSL3_SHAMD5, 0, 0, &judgeHash));
  ASSERT_TRUE(CryptSetHashParam(judgeHash, HP_HASHVAL, value.data(), 0));
  EXPECT_TRUE(CryptVerifySignatureW(judgeHash, signature.data(), 128, judgeKey, nullptr, 0));
  CryptDestroyHash(judgeHash);
  CryptDestroyKey(judgeKey);
}

TEST_F(HashSignTest, KeySpecOneSignsWithTheExchangePairAndTwoWithTheSignaturePair) {
  const Bytes exchange = ExportPublicKey(GenerateTokenKey(AT_KEYEXCHANGE));
  const Bytes signature = ExportPublicKey(GenerateTokenKey(AT_SIGNATURE));
  const std::string data = "which pair";
  // Queued before each signature, because the PIN may be asked for again.
  QueuePin();
  const Bytes byExchange = Sign(HashOf(CALG_SHA1, data), AT_KEYEXCHANGE);
  QueuePin();
  const Bytes bySignature = Sign(HashOf(CALG_SHA1, data), AT_SIGNATURE);
  EXPECT_TRUE(JudgeVerifies(exchange, CALG_SHA1, data, byExchange));
  // The counter-check: if both key specs used one pair, this verification would succeed.
  EXPECT_FALSE(JudgeVerifies(signature, CALG_SHA1, data, byExchange));
  EXPECT_TRUE(JudgeVerifies(signature, CALG_SHA1, data, bySignature));
}

TEST_F(HashSignTest, OtherAlgorithmsAndKeySpecsAreRefusedWithTheirLogLines) {
  GenerateTokenKey(AT_SIGNATURE);
  // Generating the pair may have prompted. Clearing the list lets the last check show that the
  // refusals came before any PIN dialog.
  host::Ui().pinPrompts.clear();
  const struct {
    ALG_ID algorithm;
    std::uint32_t keySpec;
  } cases[] = {// SHA-256 is not among the full RSA provider's hashes here; MD4 stands
               // for every algorithm outside the four.
               {CALG_MD4, AT_SIGNATURE},
               {CALG_SHA1, 3}};
  // A hash recorded as SHA-256 (the software provider here makes none).
  const ProviderHandle sha256 = HashOf(CALG_SHA1, "x");
  // Changes the record alone; the software provider's hash behind it is still SHA-1. The refusal
  // is thus decided by the recorded algorithm.
  LookupHash(sha256)->Algorithm = CALG_SHA_256;
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_TRUE(Sign(HashOf(c.algorithm, "x"), c.keySpec).empty());
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_BAD_ALGID));
    // One refusal is logged twice, under 2302 and then 2301, both with NTE_BAD_ALGID. An unknown
    // key spec takes the same path as an unknown algorithm.
    EXPECT_EQ(LinesWith(log, "SignHash"),
              (std::vector<std::string>{"Begin of the SignHash!", "SignHash-2302-Err:0x80090008!",
                                        "SignHash-2301-Err:0x80090008!"}));
  }
  EXPECT_TRUE(Sign(sha256, AT_SIGNATURE).empty());
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_BAD_ALGID));
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
}

TEST_F(HashSignTest, SizeQueryNeedsNoHashValue) {
  GenerateTokenKey(AT_SIGNATURE);
  const ProviderHandle hash = HashOf(CALG_SHA1, "first part");
  LogCapture log;
  std::uint32_t length = 0;
  // With no signature buffer the call reports the size and returns without finishing the hash or
  // touching the PIN cache's owner.
  ASSERT_TRUE(Vel_CPSignHash(Provider(), hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(LinesWith(log, "SignHash"), std::vector<std::string>{"Begin of the SignHash!"});
  // The hash is not finished: it takes more data.
  EXPECT_TRUE(
      Vel_CPHashData(Provider(), hash, reinterpret_cast<const std::uint8_t*>("more"), 4, 0));
  // Half the needed size: the call fails, but the length is raised from 64 to the 128 required, so
  // the caller can try again.
  Bytes small(64);
  length = 64;
  EXPECT_FALSE(Vel_CPSignHash(Provider(), hash, AT_SIGNATURE, nullptr, 0, small.data(), &length));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_MORE_DATA));
  EXPECT_EQ(length, 128u);
}

TEST_F(HashSignTest, TransactionTextGivesTheLinesTheDialogShows) {
  GenerateTokenKey(AT_SIGNATURE);
  LogCapture log;
  const ProviderHandle hash = HashOf(CALG_SHA1, kTransaction);
  EXPECT_EQ(LinesWith(log, "HashData"),
            (std::vector<std::string>{"Begin of HashData!", "End of HashData-2200"}));
  const TransactionInfo* info = LinesOf(hash);
  ASSERT_NE(info, nullptr);
  // Three items but two lines: an item is shown when its first field is 1, and Memo has 0. A line
  // joins the second and fourth fields, so Payee and Shop become Payee:Shop.
  ASSERT_EQ(info->Count, 2);
  EXPECT_EQ(std::u16string(info->Lines[0]), u"Payee:Shop");
  EXPECT_EQ(std::u16string(info->Lines[1]), u"Amount:100.00");
  EXPECT_EQ(LookupHash(hash)->TransactionFlag, 1);

  // A duplicate carries no lines and signs with the plain dialog.
  ProviderHandle copy = 0;
  ASSERT_TRUE(Vel_CPDuplicateHash(Provider(), hash, nullptr, 0, &copy));
  EXPECT_EQ(LinesOf(copy), nullptr);
  // With the PIN cached, the signature could go through without a dialog, and there would be no
  // prompt to examine.
  ClearPinFromMem(nullptr);
  QueuePin();
  ASSERT_EQ(Sign(copy, AT_SIGNATURE).size(), 128u);
  ASSERT_FALSE(host::Ui().pinPrompts.empty());
  EXPECT_FALSE(host::Ui().pinPrompts.back().withTransaction);

  // Another private-key operation, so the PIN is asked for again, this time by the dialog that
  // shows the lines.
  QueuePin();
  ASSERT_EQ(Sign(hash, AT_SIGNATURE).size(), 128u);
  EXPECT_TRUE(host::Ui().pinPrompts.back().withTransaction);
  EXPECT_EQ(host::Ui().pinPrompts.back().lineCount, 2);

  // A second text replaces the lines of the first.
  const ProviderHandle twice = HashOf(CALG_SHA1, kTransaction);
  const std::string second = "SH SN IN SI|\"1\";\"Fee\";\"-\";\"2.00\";|";
  ASSERT_TRUE(Vel_CPHashData(Provider(), twice,
                             reinterpret_cast<const std::uint8_t*>(second.data()),
                             static_cast<std::uint32_t>(second.size()), 0));
  // One line, not three: the earlier two are dropped rather than extended.
  ASSERT_EQ(LinesOf(twice)->Count, 1);
  EXPECT_EQ(std::u16string(LinesOf(twice)->Lines[0]), u"Fee:2.00");

  // Three of the four markers are no transaction text.
  const ProviderHandle plain = HashOf(CALG_SHA1, "SH SN IN|\"1\";\"A\";\"-\";\"B\";|");
  EXPECT_EQ(LinesOf(plain), nullptr);
  QueuePin();
  ASSERT_EQ(Sign(plain, AT_SIGNATURE).size(), 128u);
  EXPECT_FALSE(host::Ui().pinPrompts.back().withTransaction);
}

TEST_F(HashSignTest, TextThatDoesNotConvertHashesNothing) {
  LogCapture log;
  ProviderHandle hash = 0;
  ASSERT_TRUE(Vel_CPCreateHash(Provider(), CALG_SHA1, 0, 0, &hash));
  // The text has all four markers, so it is taken for a transaction, and the two 0xFF bytes then
  // make the conversion of its field fail.
  const std::string text = "SH SN IN SI|\"1\";\"\xff\xff\";\"-\";\"x\";|";
  EXPECT_FALSE(Vel_CPHashData(Provider(), hash, reinterpret_cast<const std::uint8_t*>(text.data()),
                              static_cast<std::uint32_t>(text.size()), 0));
  const std::uint32_t error = LastError();
  EXPECT_NE(error, 0u);
  EXPECT_EQ(LinesWith(log, "P_HashData").size(), 1u);
  EXPECT_EQ(LinesOf(hash), nullptr);
  // The value is that of no data at all.
  Bytes value(20);
  std::uint32_t length = 20;
  // The refused call leaves the hash usable. Reading its value finishes it, and the result shows
  // whether any of the text got in.
  ASSERT_TRUE(Vel_CPGetHashParam(Provider(), hash, HP_HASHVAL, value.data(), &length, 0));
  const Bytes emptySha1 = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                           0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
  EXPECT_EQ(value, emptySha1);
}

TEST_F(HashSignTest, HashHandlesOfOtherContextsAndStaleOnes) {
  LogCapture log;
  const ProviderHandle hash = HashOf(CALG_SHA1, "mine");
  const Acquired other = Acquire(nullptr, 0);
  ASSERT_TRUE(other.ok);
  // The hash exists but belongs to another context, which gives ERROR_INVALID_HANDLE. A handle
  // that no longer exists gives NTE_BAD_HASH further down.
  EXPECT_FALSE(
      Vel_CPHashData(other.handle, hash, reinterpret_cast<const std::uint8_t*>("x"), 1, 0));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(Vel_CPDestroyHash(other.handle, hash));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  std::uint32_t length = 0;
  EXPECT_FALSE(Vel_CPGetHashParam(other.handle, hash, HP_HASHVAL, nullptr, &length, 0));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  // Succeeds for the owner, so the other context's attempt above did not destroy the hash.
  EXPECT_TRUE(Vel_CPDestroyHash(Provider(), hash));
  EXPECT_FALSE(Vel_CPDestroyHash(Provider(), hash));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_BAD_HASH));
  // An HMAC without its key: the software provider's refusal, logged.
  ProviderHandle bad = 0;
  EXPECT_FALSE(Vel_CPCreateHash(Provider(), CALG_HMAC, 0, 0, &bad));
  char refused[48];
  // The line is built from the error actually returned, so the test does not fix which code the
  // software provider chooses.
  std::snprintf(refused, sizeof refused, "M_CreateHash-2105-Err:0x%X!",
                static_cast<unsigned>(LastError()));
  EXPECT_NE(LastError(), 0u);
  // The whole log in call order. Code 0x6 is ERROR_INVALID_HANDLE and 0x80090002 is NTE_BAD_HASH.
  // The refused parameter query adds no line containing Hash.
  EXPECT_EQ(LinesWith(log, "Hash"),
            (std::vector<std::string>{
                "Begin of CreateHash!", "End of CreateHash-2100", "Begin of HashData!",
                "End of HashData-2200", "Begin of HashData!", "HashData-2202-Err:0x6!",
                "Begin of DestroyHash!", "DestroyHash-2112-Err:0x6!", "Begin of DestroyHash!",
                "End of DestroyHash-2110", "Begin of DestroyHash!",
                "D_DestroyHash-2115-Err:0x80090002!", "Begin of CreateHash!", refused}));
}

TEST_F(HashSignTest, VerificationChecksTheKeyFirst) {
  const ProviderHandle pair = GenerateTokenKey(AT_SIGNATURE);
  ProviderHandle session = 0;
  ASSERT_TRUE(Vel_CPGenKey(Provider(), CALG_RC4, 0, &session));
  const Acquired other = Acquire(nullptr, 0);
  ASSERT_TRUE(other.ok);
  ProviderHandle foreign = 0;
  ASSERT_TRUE(Vel_CPGetUserKey(other.handle, AT_SIGNATURE, &foreign));
  const ProviderHandle hash = HashOf(CALG_SHA1, "v");
  // The same meaningless signature serves all rows, so the error tells which check stopped the
  // call.
  const Bytes signature(128, 1);
  const struct {
    ProviderHandle key;
    std::uint32_t error;
  } cases[] = {{0, static_cast<std::uint32_t>(NTE_NO_KEY)},
               {foreign, static_cast<std::uint32_t>(ERROR_INVALID_HANDLE)},
               {session, static_cast<std::uint32_t>(NTE_BAD_KEY)},
               {pair, static_cast<std::uint32_t>(NTE_BAD_SIGNATURE)}};
  // The rows follow the checks: no key, a key of another context, a key that is not RSA, and at
  // last a proper pair, where the signature itself is judged.
  for (const auto& c : cases) {
    EXPECT_FALSE(Vel_CPVerifySignature(Provider(), hash, signature.data(), 128, c.key, nullptr, 0));
    EXPECT_EQ(LastError(), c.error);
  }
}
}  // namespace
}  // namespace vel::test
