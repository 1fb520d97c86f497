// Hashes and signatures: the signature blocks judged by the software provider,
// the key specs, the refused algorithms with their log lines, the size query,
// transaction lines bound to the signed value, and the handle checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/host_ui.h"
#include "provider/capi_values.h"
#include "provider/entry_points.h"
#include "provider/registry.h"
#include "tests/win/provider/token_key_fixture.h"
#include "token/pin.h"

namespace vel::test {
namespace {
using HashSignTest = TokenKeyTest;

// Keeps the captured messages that contain the given part, in the order they were logged.
// Comparing the result with a whole vector therefore checks the text, the order and the number of
// lines at once, so an extra line fails a test as surely as a missing one.
std::vector<std::string> LinesWith(const LogCapture& log, const char* part) {
  std::vector<std::string> lines;
  for (const std::string& line : log.Messages())
    if (line.find(part) != std::string::npos) lines.push_back(line);
  return lines;
}

TEST_F(HashSignTest, SignatureBlocksOfEveryHashAlgorithmVerify) {
  GenerateTokenKey(AT_SIGNATURE);
  ProviderHandle user = 0;
  ASSERT_TRUE(Vel_CPGetUserKey(Provider(), AT_SIGNATURE, &user));
  const Bytes publicKey = ExportPublicKey(user);
  const std::string data = "the data signed";
  // MD5 stands twice: CRYPT_NOHASHOID leaves the hash's object identifier out of the padded block.
  // The flag is passed to signing and to both verifications, since a block made without the
  // identifier only matches when the verifier is told so too.
  const struct {
    ALG_ID algorithm;
    DWORD flags;
  } cases[] = {{CALG_MD2, 0},     {CALG_MD5, 0},     {CALG_SHA1, 0},
               {CALG_SHA_256, 0}, {CALG_SHA_384, 0}, {CALG_SHA_512, 0},
               {CALG_MD5, CRYPT_NOHASHOID}};
  for (const auto& c : cases) {
    QueuePin();  // the first signature may use the cached PIN, later ones ask
    const ProviderHandle hash = HashOf(c.algorithm, data);
    const Bytes signature = Sign(hash, AT_SIGNATURE, c.flags);
    // 128 bytes is the length of a 1024-bit RSA signature (1024 / 8). Sign gives an empty result
    // on failure, so the assertion must stop the test here, before data() and index 5 are used
    // below.
    ASSERT_EQ(signature.size(), 128u) << std::hex << c.algorithm << " " << LastError();
    // The judge is given the data, not the hash value, and hashes it itself. A wrong digest fails
    // here just as a wrong signature block does.
    EXPECT_TRUE(JudgeVerifies(publicKey, c.algorithm, data, signature, c.flags)) << c.algorithm;
    // The provider verifies with the same hash handle it has just signed, so a finished hash must
    // stay usable after signing.
    EXPECT_TRUE(
        Vel_CPVerifySignature(Provider(), hash, signature.data(), 128, user, nullptr, c.flags));
    Bytes forged = signature;
    // One flipped bit must be enough for a refusal. This shows that the judge's yes above means
    // something.
    forged[5] ^= 1;
    EXPECT_FALSE(JudgeVerifies(publicKey, c.algorithm, data, forged, c.flags));
  }
  // SSL3 SHAMD5: a 36-byte value set directly, signed without prefix.
  Bytes value(36);
  // The bytes run from 1 to 36, all different, so a shortened or reordered value could not pass
  // for the right one. The length is that of an MD5 value (16) followed by a SHA-1 value (20).
  for (int i = 0; i < 36; ++i) value[i] = static_cast<std::uint8_t>(i + 1);
  ProviderHandle hash = 0;
  ASSERT_TRUE(Vel_CPCreateHash(Provider(), CALG_SSL3_SHAMD5, 0, 0, &hash));
  // HP_HASHVAL carries no length argument: the size follows from the hash's algorithm, so the
  // buffer must hold all 36 bytes.
  ASSERT_TRUE(Vel_CPSetHashParam(Provider(), hash, HP_HASHVAL, value.data(), 0));
  QueuePin();
  const Bytes signature = Sign(hash, AT_SIGNATURE);
  ASSERT_EQ(signature.size(), 128u);
  // JudgeVerifies hashes data, and here there is none. The judge's hash is therefore made by hand
  // and given the same 36-byte value before it verifies.
  HCRYPTHASH judgeHash = 0;
  const HCRYPTKEY judgeKey = JudgeImport(publicKey);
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
  QueuePin();
  const Bytes byExchange = Sign(HashOf(CALG_SHA1, data), AT_KEYEXCHANGE);
  QueuePin();
  const Bytes bySignature = Sign(HashOf(CALG_SHA1, data), AT_SIGNATURE);
  EXPECT_TRUE(JudgeVerifies(exchange, CALG_SHA1, data, byExchange));
  // The cross check rules out one pair serving both key specs: with a shared pair, the two
  // positive checks alone would still pass.
  EXPECT_FALSE(JudgeVerifies(signature, CALG_SHA1, data, byExchange));
  EXPECT_TRUE(JudgeVerifies(signature, CALG_SHA1, data, bySignature));
}

TEST_F(HashSignTest, OtherAlgorithmsAndKeySpecsAreRefusedWithTheirLogLines) {
  GenerateTokenKey(AT_SIGNATURE);
  // Drops any prompt that generating the key left behind, so the check for no prompts at the end
  // speaks of the refused signatures alone.
  host::Ui().pinPrompts.clear();
  const struct {
    ALG_ID algorithm;
    std::uint32_t keySpec;
  } cases[] = {// MD4 stands for every hash without a signature padding.
               {CALG_MD4, AT_SIGNATURE},
               {CALG_SHA1, 3}};
  for (const auto& c : cases) {
    // A new capture in each pass keeps the lines of one case out of the next one's comparison.
    LogCapture log;
    EXPECT_TRUE(Sign(HashOf(c.algorithm, "x"), c.keySpec).empty());
    EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_BAD_ALGID));
    // Both cases must leave the same trace: the start line, then 2302, then 2301, with
    // NTE_BAD_ALGID (0x80090008) in each. A bad key spec is thus reported as a bad algorithm too.
    // The lines logged while the hash is made do not contain "SignHash" and are filtered out.
    EXPECT_EQ(LinesWith(log, "SignHash"),
              (std::vector<std::string>{"Begin of the SignHash!", "SignHash-2302-Err:0x80090008!",
                                        "SignHash-2301-Err:0x80090008!"}));
  }
  // No PIN was queued in this test either: the refusal has to come before the user is asked for
  // anything.
  EXPECT_TRUE(host::Ui().pinPrompts.empty());
}

TEST_F(HashSignTest, SizeQueryNeedsNoHashValue) {
  GenerateTokenKey(AT_SIGNATURE);
  const ProviderHandle hash = HashOf(CALG_SHA1, "first part");
  LogCapture log;
  std::uint32_t length = 0;
  // A null signature buffer makes this a size query. The length starts at 0, so the 128 checked
  // next can only come from this call.
  ASSERT_TRUE(Vel_CPSignHash(Provider(), hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(LinesWith(log, "SignHash"), std::vector<std::string>{"Begin of the SignHash!"});
  // The hash is not finished: it takes more data.
  EXPECT_TRUE(
      Vel_CPHashData(Provider(), hash, reinterpret_cast<const std::uint8_t*>("more"), 4, 0));
  Bytes small(64);
  // The length goes in as the buffer's size and comes out as the size needed: 64 goes in, the call
  // fails with ERROR_MORE_DATA, and 128 comes back so that the caller can allocate and retry.
  length = 64;
  EXPECT_FALSE(Vel_CPSignHash(Provider(), hash, AT_SIGNATURE, nullptr, 0, small.data(), &length));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_MORE_DATA));
  EXPECT_EQ(length, 128u);
}

// Builds one item of a transaction text: four quoted fields, the third fixed as a dash, closed by
// a semicolon and a bar. Mark 1, name Payee and value Shop give "1";"Payee";"-";"Shop";| and the
// dialog shows that as Payee:Shop. Nothing is escaped, which is what lets the tests put tabs, line
// breaks or long runs into a value.
std::string Item(const std::string& mark, const std::string& name, const std::string& value) {
  return "\"" + mark + "\";\"" + name + "\";\"-\";\"" + value + "\";|";
}

// A signature is made under transaction lines only when the lines are what
// the signed value covers, and every line is shown; everything else is
// signed under the plain dialog or refused. The judge is the system's
// software provider, over the bytes the hash took in.
class TransactionRoadTest : public HashSignTest {
 protected:
  // The base set-up has to run first, since the key is generated through the provider it prepares.
  // The public half is exported once here for the judge to use in each test.
  void SetUp() override {
    HashSignTest::SetUp();
    ProviderHandle key = GenerateTokenKey(AT_SIGNATURE);
    publicKey_ = ExportPublicKey(key);
  }

  // Fixed to SHA-1, which is why the table of roads below is judged with CALG_SHA1. A failure is
  // recorded with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  ProviderHandle NewHash() {
    ProviderHandle hash = 0;
    EXPECT_TRUE(Vel_CPCreateHash(Provider(), CALG_SHA1, 0, 0, &hash));
    return hash;
  }
  // Returns the outcome instead of checking it, because one road expects the data to be refused.
  // The length is taken from the string, so a zero byte inside the text is hashed along with what
  // follows it.
  bool Put(ProviderHandle hash, const std::string& data) {
    return Vel_CPHashData(Provider(), hash, reinterpret_cast<const std::uint8_t*>(data.data()),
                          static_cast<std::uint32_t>(data.size()), 0) != 0;
  }
  // Feeds the whole text in a single call. A later Put on the same hash is a second piece of data,
  // and several roads below turn on that difference.
  ProviderHandle HashOfText(const std::string& data) {
    const ProviderHandle hash = NewHash();
    EXPECT_TRUE(Put(hash, data)) << std::hex << LastError();
    return hash;
  }

  Bytes publicKey_;
};

// A well-formed text of its own, with another payee and amount. It plays the value that must not
// be signed while the lines of kBenign are shown.
const std::string kEvil = "SH SN IN SI|" + Item("1", "Payee", "Mallory") +
                          Item("1", "Amount", "99999.00");
const std::string kBenign = kTransactionText;
// What the dialog must show for kBenign: name and value joined by a colon, one line for each item.
// It has to be kept in step with kTransactionText.
const std::vector<std::u16string> kBenignLines = {u"Payee:Shop", u"Amount:100.00"};

TEST_F(TransactionRoadTest, EveryRoadIsSignedUnderTheLinesItsBytesSayOrRefused) {
  // The seventh item repeats the name Payee with another value. A dialog that cut the list short,
  // or kept one line per name, would hide it from the user.
  const std::string sevenLines =
      "SH SN IN SI|" + Item("1", "Payee", "Shop") + Item("1", "Amount", "100.00") +
      Item("1", "Date", "2027-01-01") + Item("1", "Account", "6222") + Item("1", "Ref", "42") +
      Item("1", "Memo", "rent") + Item("1", "Payee", "Mallory");
  // Sixty spaces stand between 100.00 and x1000. The expected line keeps them all, so the tail may
  // be neither trimmed nor folded away.
  const std::string spaces =
      "SH SN IN SI|" + Item("1", "Amount", "100.00" + std::string(60, ' ') + "x1000");
  // Contains the letters SH, SN, IN and SI in order, but not the opening "SH SN IN SI|", so it
  // must count as plain text. The three escaped bytes are the euro sign in UTF-8, which must not
  // get it refused either.
  const std::string document = "SHIP, SNOW, INFO, SIGN: \xe2\x82\xac 5";
  // Each hash is a function, not a handle, so that it is built inside the loop after the PIN and
  // the dialog record are reset. Where error is not 0, signedBytes and lines are not looked at.
  const struct {
    const char* name;
    std::function<ProviderHandle()> hash;
    std::string signedBytes;              // what the judge hashes
    std::uint32_t error;                  // 0: signed
    std::vector<std::u16string> lines;    // shown in the dialog; none: the plain dialog
  } roads[] = {
      {"the worked example", [&] { return HashOfText(kBenign); }, kBenign, 0, kBenignLines},
      {"a value set after the text",
       [&] {
         // The hash has taken kBenign and then receives the digest of kEvil. Signing it under the
         // lines of the text would show Shop while the signature covers Mallory. Setting the value
         // succeeds; the refusal comes at signing.
         const ProviderHandle hash = HashOfText(kBenign);
         const ProviderHandle evil = HashOfText(kEvil);
         Bytes value(20);
         std::uint32_t length = 20;
         EXPECT_TRUE(Vel_CPGetHashParam(Provider(), evil, HP_HASHVAL, value.data(), &length, 0));
         EXPECT_TRUE(Vel_CPSetHashParam(Provider(), hash, HP_HASHVAL, value.data(), 0));
         return hash;
       },
       "", static_cast<std::uint32_t>(NTE_BAD_HASH_STATE), {}},
      {"text refused after the value was read",
       [&] {
         // Reading the value finishes the hash, so the Put that follows fails. The refused text
         // must not supply lines for a value that covers only kEvil, and the signature is refused
         // as well.
         const ProviderHandle hash = HashOfText(kEvil);
         std::uint32_t length = 0;
         EXPECT_TRUE(Vel_CPGetHashParam(Provider(), hash, HP_HASHVAL, nullptr, &length, 0));
         Bytes value(length);
         EXPECT_TRUE(Vel_CPGetHashParam(Provider(), hash, HP_HASHVAL, value.data(), &length, 0));
         EXPECT_FALSE(Put(hash, kBenign)) << "the software provider takes no more";
         return hash;
       },
       "", static_cast<std::uint32_t>(NTE_BAD_HASH_STATE), {}},
      {"text after the text",
       [&] {
         // Two complete texts in one hash. The second Put succeeds, and it is signing that fails
         // with NTE_BAD_HASH_STATE.
         const ProviderHandle hash = HashOfText(kEvil);
         EXPECT_TRUE(Put(hash, kBenign));
         return hash;
       },
       "", static_cast<std::uint32_t>(NTE_BAD_HASH_STATE), {}},
      {"plain data after the text",
       [&] {
         // The added bytes are covered by the hash value but belong to no item, so the lines would
         // not tell the user about them.
         const ProviderHandle hash = HashOfText(kBenign);
         EXPECT_TRUE(Put(hash, " and 99999.00 more"));
         return hash;
       },
       "", static_cast<std::uint32_t>(NTE_BAD_HASH_STATE), {}},
      {"plain data before the text",
       [&] {
         // The reverse order is signed: the data does not begin as a transaction text, so no lines
         // are shown and the plain dialog is used. The judge must hash the "x" as well.
         const ProviderHandle hash = HashOfText("x");
         EXPECT_TRUE(Put(hash, kBenign));
         return hash;
       },
       "x" + kBenign, 0, {}},
      {"seven lines", [&] { return HashOfText(sevenLines); }, sevenLines, 0,
       {u"Payee:Shop", u"Amount:100.00", u"Date:2027-01-01", u"Account:6222", u"Ref:42",
        u"Memo:rent", u"Payee:Mallory"}},
      {"CR/LF in a value",
       [&] { return HashOfText("SH SN IN SI|" + Item("1", "Amount", "100.00\r\n99999.00")); }, "",
       static_cast<std::uint32_t>(NTE_BAD_DATA), {}},
      {"a tab in a value",
       [&] { return HashOfText("SH SN IN SI|" + Item("1", "Amount", "100.00\t99999.00")); }, "",
       static_cast<std::uint32_t>(NTE_BAD_DATA), {}},
      {"runs of spaces", [&] { return HashOfText(spaces); }, spaces, 0,
       {u"Amount:100.00" + std::u16string(60, u' ') + u"x1000"}},
      {"a value over 255 characters",
       [&] { return HashOfText("SH SN IN SI|" + Item("1", "Memo", std::string(300, 'm'))); }, "",
       static_cast<std::uint32_t>(NTE_BAD_DATA), {}},
      {"bytes after a zero",
       [&] { return HashOfText(kBenign + std::string(1, '\0') + Item("1", "Payee", "Mallory")); },
       "", static_cast<std::uint32_t>(NTE_BAD_DATA), {}},
      {"text after the last bar", [&] { return HashOfText(kBenign + "pay Mallory"); }, "",
       static_cast<std::uint32_t>(NTE_BAD_DATA), {}},
      {"an unterminated item",
       [&] { return HashOfText("SH SN IN SI|" + Item("1", "Payee", "Shop") + "\"1\";\"Pay\""); },
       "", static_cast<std::uint32_t>(NTE_BAD_DATA), {}},
      {"a document of other text with the four letter pairs",
       [&] { return HashOfText(document); }, document, 0, {}},
      {"a duplicate of the text",
       [&] {
         // The copy has to carry the text along with the hash state, or its signature would lose
         // the lines.
         ProviderHandle copy = 0;
         EXPECT_TRUE(Vel_CPDuplicateHash(Provider(), HashOfText(kBenign), nullptr, 0, &copy));
         return copy;
       },
       kBenign, 0, kBenignLines},
      {"a duplicate that took more",
       [&] {
         // A copy obeys the same rule as its source: once it takes data beyond the text, it can no
         // longer be signed.
         ProviderHandle copy = 0;
         EXPECT_TRUE(Vel_CPDuplicateHash(Provider(), HashOfText(kBenign), nullptr, 0, &copy));
         EXPECT_TRUE(Put(copy, "more"));
         return copy;
       },
       "", static_cast<std::uint32_t>(NTE_BAD_HASH_STATE), {}},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    ClearPinFromMem(nullptr);  // every signature asks, so that its dialog is seen
    // Forgets the prompts of the road before, so the counts below concern this road alone.
    host::ResetUi();
    QueuePin();
    const ProviderHandle hash = road.hash();
    const Bytes signature = Sign(hash, AT_SIGNATURE);
    if (road.error != 0) {
      EXPECT_TRUE(signature.empty());
      EXPECT_EQ(LastError(), road.error);
      EXPECT_TRUE(host::Ui().pinPrompts.empty()) << "refused before any dialog";
      continue;
    }
    ASSERT_EQ(signature.size(), 128u) << std::hex << LastError();
    // Checked over the complete signedBytes, which ties the signature to the same bytes the
    // expected lines were taken from.
    EXPECT_TRUE(JudgeVerifies(publicKey_, CALG_SHA1, road.signedBytes, signature));
    ASSERT_EQ(host::Ui().pinPrompts.size(), 1u);
    EXPECT_EQ(host::Ui().pinPrompts[0].withTransaction, !road.lines.empty());
    EXPECT_EQ(host::Ui().pinPrompts[0].lines, road.lines);
  }
}

// Transaction text hashed with SHA-2 shows its lines as with SHA-1.
TEST_F(TransactionRoadTest, SecureHashesOfTransactionTextShowTheSameLines) {
  for (ALG_ID algorithm : {CALG_SHA_256, CALG_SHA_384, CALG_SHA_512}) {
    SCOPED_TRACE(algorithm);
    host::ResetUi();
    // The cached PIN is not cleared here as it is in the test above: a signature under lines asks
    // regardless, so one prompt is expected for each algorithm.
    QueuePin();
    const Bytes signature = Sign(HashOf(algorithm, kBenign), AT_SIGNATURE);
    ASSERT_EQ(signature.size(), 128u) << std::hex << LastError();
    EXPECT_TRUE(JudgeVerifies(publicKey_, algorithm, kBenign, signature));
    ASSERT_EQ(host::Ui().pinPrompts.size(), 1u);
    EXPECT_EQ(host::Ui().pinPrompts[0].lines, kBenignLines);
  }
}

// crypt32 signs a message's hash twice (its size query, then the message),
// maybe in contexts of its own: the same signature asked again at once is
// answered from the one just made, without a dialog or a command; any other
// value, key or token asks again.
TEST_F(TransactionRoadTest, TheSameSignatureAskedAgainAtOnceIsTheOneJustMade) {
  host::ResetUi();
  QueuePin();
  const Bytes first = Sign(HashOf(CALG_SHA_256, kBenign), AT_SIGNATURE);
  ASSERT_EQ(first.size(), 128u);
  ASSERT_EQ(host::Ui().pinPrompts.size(), 1u);

  // A second context plays the other caller. Its hash is made in that context too, since a hash
  // handle is refused outside the context that made it.
  const Acquired crypt32 = Acquire(nullptr, 0);
  ASSERT_TRUE(crypt32.ok);
  const ProviderHandle again = HashOf(CALG_SHA_256, kBenign, crypt32.handle);
  // Cleared after the hashing, so that only commands sent by the signing call itself can show up
  // in the trace.
  ClearTrace();
  Bytes second(128);
  std::uint32_t length = 128;
  ASSERT_TRUE(Vel_CPSignHash(crypt32.handle, again, AT_SIGNATURE, nullptr, 0, second.data(),
                             &length));
  EXPECT_EQ(second, first);
  EXPECT_TRUE(TracedCommands().empty()) << "no command reached the token";
  EXPECT_EQ(host::Ui().pinPrompts.size(), 1u) << "no second dialog";

  // Each row departs from the first signature in one respect: the text, the algorithm or the key.
  // A remembered signature matched on too little would answer one of them without a prompt.
  const struct {
    const char* name;
    ALG_ID algorithm;
    std::string data;
    std::uint32_t keySpec;
  } others[] = {{"another value", CALG_SHA_256, kEvil, AT_SIGNATURE},
                {"another algorithm", CALG_SHA1, kBenign, AT_SIGNATURE},
                {"another key", CALG_SHA_256, kBenign, AT_KEYEXCHANGE}};
  // The last row signs with the exchange pair, which this test has not needed until now, so it is
  // made before the loop.
  GenerateTokenKey(AT_KEYEXCHANGE);
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    host::ResetUi();
    QueuePin();
    EXPECT_EQ(Sign(HashOf(other.algorithm, other.data), other.keySpec).size(), 128u);
    EXPECT_EQ(host::Ui().pinPrompts.size(), 1u) << "asked again";
  }
  // A token that was away: the signature made before is not answered.
  host::ResetUi();
  QueuePin();
  // The loop ended on another key, so this signature is made afresh as the one that could be
  // answered again. The same token is then taken out and put back, and the repeated request must
  // raise the prompt count from 1 to 2.
  ASSERT_EQ(Sign(HashOf(CALG_SHA_256, kBenign), AT_SIGNATURE).size(), 128u);
  const std::string token = TokenName(0);
  ASSERT_TRUE(Service().RemoveToken(token));
  ASSERT_TRUE(Service().InsertToken(token));
  QueuePin();
  EXPECT_EQ(Sign(HashOf(CALG_SHA_256, kBenign), AT_SIGNATURE).size(), 128u);
  EXPECT_EQ(host::Ui().pinPrompts.size(), 2u);
}

// The lines are the user's consent only as typed in their dialog: no PIN
// cached before (by key generation, a verification, a given PIN) serves.
TEST_F(TransactionRoadTest, ASignatureUnderLinesAlwaysShowsItsDialog) {
  // Hands the provider a valid signature PIN in advance. The signature under lines must still open
  // its dialog, which the single prompt below proves.
  ASSERT_TRUE(Vel_CPSetProvParam(Provider(), PP_SIGNATURE_PIN,
                                 reinterpret_cast<const std::uint8_t*>(kUserPin), 0));
  host::ResetUi();
  QueuePin();
  ASSERT_EQ(Sign(HashOfText(kBenign), AT_SIGNATURE).size(), 128u);
  ASSERT_EQ(host::Ui().pinPrompts.size(), 1u);
  EXPECT_EQ(host::Ui().pinPrompts[0].lines, kBenignLines);
  // A plain signature may still take the PIN given for it.
  ASSERT_TRUE(Vel_CPSetProvParam(Provider(), PP_SIGNATURE_PIN,
                                 reinterpret_cast<const std::uint8_t*>(kUserPin), 0));
  // This text has no lines to show, so the PIN just given is enough: the count stays at the 1 left
  // by the transaction signature.
  ASSERT_EQ(Sign(HashOfText("plain"), AT_SIGNATURE).size(), 128u);
  EXPECT_EQ(host::Ui().pinPrompts.size(), 1u);
}

TEST_F(HashSignTest, HashHandlesOfOtherContextsAndStaleOnes) {
  // Opened before the first hash is made, because the list at the end begins with that hash's own
  // creation.
  LogCapture log;
  const ProviderHandle hash = HashOf(CALG_SHA1, "mine");
  const Acquired other = Acquire(nullptr, 0);
  ASSERT_TRUE(other.ok);
  EXPECT_FALSE(
      Vel_CPHashData(other.handle, hash, reinterpret_cast<const std::uint8_t*>("x"), 1, 0));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  // A refused destroy must leave the hash alive: its owner still destroys it successfully further
  // down.
  EXPECT_FALSE(Vel_CPDestroyHash(other.handle, hash));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  std::uint32_t length = 0;
  EXPECT_FALSE(Vel_CPGetHashParam(other.handle, hash, HP_HASHVAL, nullptr, &length, 0));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(Vel_CPDestroyHash(Provider(), hash));
  // A handle already destroyed gives NTE_BAD_HASH, while one that belongs to another context gives
  // ERROR_INVALID_HANDLE. Callers can tell the two apart.
  EXPECT_FALSE(Vel_CPDestroyHash(Provider(), hash));
  EXPECT_EQ(LastError(), static_cast<std::uint32_t>(NTE_BAD_HASH));
  // An HMAC without its key: the software provider's refusal, logged.
  ProviderHandle bad = 0;
  EXPECT_FALSE(Vel_CPCreateHash(Provider(), CALG_HMAC, 0, 0, &bad));
  char refused[48];
  // The expected line is built from the error actually reported, so the test holds the log to that
  // code without fixing which one it is. LastError must be read before another provider call can
  // replace it.
  std::snprintf(refused, sizeof refused, "M_CreateHash-2105-Err:0x%X!",
                static_cast<unsigned>(LastError()));
  EXPECT_NE(LastError(), 0u);
  // The whole sequence is compared in order. The refused Vel_CPGetHashParam adds no line
  // containing "Hash": after DestroyHash-2112 the list goes straight on to the owner's destroy.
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
  // An RC4 session key belongs to the right context but is symmetric, so it cannot verify a
  // signature. It stands for a valid handle of the wrong kind.
  ASSERT_TRUE(Vel_CPGenKey(Provider(), CALG_RC4, 0, &session));
  const Acquired other = Acquire(nullptr, 0);
  ASSERT_TRUE(other.ok);
  ProviderHandle foreign = 0;
  // The same signature pair opened through another context: the key itself would do, but the
  // handle is not this context's.
  ASSERT_TRUE(Vel_CPGetUserKey(other.handle, AT_SIGNATURE, &foreign));
  const ProviderHandle hash = HashOf(CALG_SHA1, "v");
  // The right length but not a real signature, so no row can succeed. What differs between rows is
  // only how far the checks get.
  const Bytes signature(128, 1);
  const struct {
    ProviderHandle key;
    std::uint32_t error;
  } cases[] = {{0, static_cast<std::uint32_t>(NTE_NO_KEY)},
               {foreign, static_cast<std::uint32_t>(ERROR_INVALID_HANDLE)},
               {session, static_cast<std::uint32_t>(NTE_BAD_KEY)},
               {pair, static_cast<std::uint32_t>(NTE_BAD_SIGNATURE)}};
  // The signature is bad in each row, yet the first three report their key's fault: no key, a
  // foreign handle, a wrong kind. Only the usable pair gets as far as NTE_BAD_SIGNATURE, which
  // proves the order of the checks.
  for (const auto& c : cases) {
    EXPECT_FALSE(Vel_CPVerifySignature(Provider(), hash, signature.data(), 128, c.key, nullptr, 0));
    EXPECT_EQ(LastError(), c.error);
  }
}
}  // namespace
}  // namespace vel::test
