// The card commands against a scripted token: the bytes each one sends, what
// it refuses before sending, and what it takes from the response.
#include "card/apdu.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "card/status.h"
#include "support/errors.h"
#include "tests/host/cardcmd/card_script.h"

namespace vel::test {
namespace {
// Any nonzero value would do; 0 is refused before anything is sent.
constexpr DeviceHandle kHandle = 7;
const std::uint8_t kFid0001[] = {0x00, 0x01};
const std::uint8_t kFid0002[] = {0x00, 0x02};
const std::uint8_t kPath1501[] = {0x15, 0x01};
// Digits without a terminator, so each call has to pass the length.
const std::uint8_t kPin1234[] = {'1', '2', '3', '4'};
const std::uint8_t kPin5678[] = {'5', '6', '7', '8'};

// Values wrap at 256. Since neighbouring bytes differ, a shifted or repeated copy shows up in a
// comparison.
Bytes Sequence(int count, std::uint8_t first) {
  Bytes bytes(count);
  for (int i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// Must stay above the case tables: objects in one file are initialized in order, and the tables
// copy these bytes when they are built.
const Bytes kData128 = Sequence(128, 1);
const Bytes kRandom8 = Sequence(8, 0xA0);

// One command with fixed arguments, the exact bytes expected on the wire and the scripted reply.
// The reply defaults to a bare 90 00, so only commands that return data need their own.
struct CommandCase {
  const char* name;
  std::function<int()> call;
  Bytes sent;
  Bytes answer = {0x90, 0x00};
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

// Length bytes count what follows. In the file commands 0x18 = 2 + 0x16, the 62 header and its 22
// bytes. In the security operation 0x89 = 137 is AC 81 86 plus 134, and 134 is 3 for the 95
// object, 3 for the 9A header and 128 of data. The environment command with random has 0x0E = 3 +
// 11. GenerateKeyPair is called with 0002 before 0001, but the command carries 0001 first.
const CommandCase kCommandCases[] = {
    {"select_master_file",
     [] { return SelectMasterFile(kHandle, nullptr); },
     {0x00, 0xA4, 0x00, 0x0C, 0x00}},
    {"select_file_id",
     [] { return SelectFileId(kHandle, kPath1501, nullptr); },
     {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x15, 0x01}},
    {"create_public_key_file",
     [] { return CreatePublicKeyFile(kHandle, kFid0002, 1024, nullptr); },
     {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x81, 0x02, 0x00, 0xC2, 0x82, 0x01, 0x01, 0x83,
      0x02, 0x00, 0x02, 0x86, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0x01, 0xFF}},
    {"create_private_key_file",
     [] { return CreatePrivateKeyFile(kHandle, kFid0001, 1024, 0x01, 0x02, nullptr); },
     {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x81, 0x02, 0x01, 0x40, 0x82, 0x01, 0x01, 0x83,
      0x02, 0x00, 0x01, 0x86, 0x06, 0xFF, 0x01, 0x00, 0x02, 0x00, 0x00, 0x88, 0x01, 0xFF}},
    {"create_binary_file",
     [] { return CreateBinaryFile(kHandle, kFid0002, 0x0312, nullptr); },
     {0x00, 0xE0, 0x00, 0x00, 0x18, 0x62, 0x16, 0x81, 0x02, 0x03, 0x12, 0x82, 0x01, 0x01, 0x83,
      0x02, 0x00, 0x02, 0x86, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0x01, 0xFF}},
    {"update_binary_128_at_0180",
     [] { return UpdateBinary(kHandle, 0x0180, kData128.data(), 128, nullptr); },
     Concat({{0x00, 0xD6, 0x01, 0x80, 0x80}, kData128})},
    {"read_binary",
     [] {
       // Only the sent bytes and the status matter here; what lands in the buffer is checked in
       // the response tests.
       std::uint8_t out[128];
       return ReadBinary(kHandle, 0x0102, out, 128, nullptr);
     },
     {0x00, 0xB0, 0x01, 0x02, 0x80},
     Concat({kData128, {0x90, 0x00}})},
    {"delete_file",
     [] { return DeleteFile(kHandle, 0x02, kFid0002, nullptr); },
     {0x00, 0xE4, 0x02, 0x0C, 0x02, 0x00, 0x02}},
    {"generate_private_then_public",
     [] { return GenerateKeyPair(kHandle, kFid0002, kFid0001, 0x11, nullptr); },
     {0x00, 0x46, 0x00, 0x00, 0x07, 0x04, 0x00, 0x00, 0x01, 0x00, 0x02, 0x11}},
    {"get_challenge",
     [] {
       // The buffer matches the asked length of 8, which is also the Le byte and the size of the
       // scripted data.
       std::uint8_t out[8];
       return GetChallenge(kHandle, out, 8, nullptr);
     },
     {0x00, 0x84, 0x00, 0x00, 0x08},
     Concat({kRandom8, {0x90, 0x00}})},
    {"security_environment_with_random",
     [] { return SetSecurityEnvironment(kHandle, 0x00, 1, kRandom8.data(), 8, 0x02, nullptr); },
     Concat({{0x00, 0x22, 0xF1, 0x00, 0x0E, 0x95, 0x01, 0x01, 0x94, 0x09, 0x02}, kRandom8})},
    {"security_environment_without_data",
     [] { return SetSecurityEnvironment(kHandle, 0x05, 3, nullptr, 0, 0x02, nullptr); },
     {0x00, 0x22, 0xF1, 0x05, 0x03, 0x95, 0x01, 0x03}},
    {"verify_without_pin",
     [] { return VerifyPin(kHandle, 1, nullptr, 0, nullptr); },
     {0x00, 0x20, 0x00, 0x01, 0x00}},
    {"verify_pin",
     [] { return VerifyPin(kHandle, 2, kPin1234, 4, nullptr); },
     {0x00, 0x20, 0x00, 0x02, 0x04, '1', '2', '3', '4'}},
    {"perform_security_operation",
     [] {
       std::uint8_t out[128];
       int length = 0;
       // The input must be exactly 128 bytes; the refusal table shows 127 being turned away.
       return PerformSecurityOperation(kHandle, 1, kData128.data(), 128, out, &length, nullptr);
     },
     Concat({{0x00, 0x2A, 0x9E, 0x9A, 0x89, 0xAC, 0x81, 0x86, 0x95, 0x01, 0x01, 0x9A, 0x81, 0x80},
             kData128})},
    {"change_pin",
     [] { return VelKa_ChangePIN(kHandle, 1, kPin1234, 4, kPin5678, 4, nullptr); },
     {0x00, 0x24, 0x00, 0x01, 0x09, '1', '2', '3', '4', 0xFF, '5', '6', '7', '8'}},
    {"write_pin_object",
     [] { return WritePinObject(kHandle, 2, kPin1234, 3, nullptr); },
     {0x0C, 0x24, 0x01, 0x02, 0x03, '1', '2', '3'}},
    {"serial_number",
     [] {
       // Eight serial bytes as 16 hex digits plus the terminator. The card is asked for 0x11 = 17
       // bytes, of which the last 8 are used.
       char text[17];
       return VelKa_GetSn(kHandle, 0x03, text, nullptr);
     },
     {0x80, 0x30, 0x00, 0x03, 0x11},
     Concat({Sequence(17, 0), {0x90, 0x00}})},
};

class CommandBytesTest : public ScriptedCardTest,
                         public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandBytesTest, SendsExactlyTheseBytes) {
  // The reply has to be queued before the call, because the command is sent and answered inside
  // it.
  Answer(GetParam().answer);
  EXPECT_EQ(GetParam().call(), kSwSuccess);
  // Stops the test here unless exactly one command was sent, since the next line indexes the
  // first.
  ASSERT_EQ(commands_.size(), 1u);
  EXPECT_EQ(commands_[0], GetParam().sent);
}

// The names become parts of test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Commands, CommandBytesTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Has no expected bytes, because a refused call must not reach the card.
struct RefusalCase {
  const char* name;
  std::function<int()> call;
  int result;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

// One byte more than UpdateBinary accepts; some rows also use it as filler for other lengths.
const Bytes kData129(129, 0x5A);

// An unsupported modulus such as 512 or 2048 gives kSwWrongData, while 0 counts as a missing
// argument and gives kCardRefused. 0x10000 is the first file size that does not fit two bytes.
// SelectFile is told 256 bytes but the array has 129, so the length must be refused before the
// data is read.
const RefusalCase kRefusalCases[] = {
    {"update_binary_129_bytes",
     [] { return UpdateBinary(kHandle, 0, kData129.data(), 129, nullptr); }, kCardRefused},
    {"public_key_file_2048_bits",
     [] { return CreatePublicKeyFile(kHandle, kFid0002, 2048, nullptr); }, kSwWrongData},
    {"private_key_file_512_bits",
     [] { return CreatePrivateKeyFile(kHandle, kFid0001, 512, 1, 1, nullptr); }, kSwWrongData},
    {"key_file_no_modulus", [] { return CreatePublicKeyFile(kHandle, kFid0002, 0, nullptr); },
     kCardRefused},
    {"key_file_no_identifier",
     [] { return CreatePrivateKeyFile(kHandle, nullptr, 1024, 1, 1, nullptr); }, kCardRefused},
    {"binary_file_size_0", [] { return CreateBinaryFile(kHandle, kFid0002, 0, nullptr); },
     kCardRefused},
    {"binary_file_size_beyond_two_bytes",
     [] { return CreateBinaryFile(kHandle, kFid0002, 0x10000, nullptr); }, kCardRefused},
    {"select_handle_0", [] { return SelectMasterFile(0, nullptr); }, kCardRefused},
    {"select_path_empty", [] { return SelectPath(kHandle, kPath1501, 0, nullptr); }, kCardRefused},
    {"select_data_beyond_lc",
     [] { return SelectFile(kHandle, 0x04, kData129.data(), 256, 0x00, nullptr); }, kCardRefused},
    {"perform_security_operation_127",
     [] {
       // Large enough for a full result, so that only the input length of 127 can cause the
       // refusal.
       std::uint8_t out[128];
       int length = 0;
       return PerformSecurityOperation(kHandle, 1, kData128.data(), 127, out, &length, nullptr);
     },
     kCardRefused},
    {"change_pin_no_new_pin",
     [] { return VelKa_ChangePIN(kHandle, 1, kPin1234, 4, nullptr, 4, nullptr); }, kCardRefused},
    {"change_pin_beyond_lc",
     [] {
       // The two PINs are joined by one FF byte: 128 + 1 + 127 = 256, one more than Lc can
       // express.
       return VelKa_ChangePIN(kHandle, 1, kData129.data(), 128, kData129.data(), 127, nullptr);
     },
     kCardRefused},
    {"delete_no_identifier", [] { return DeleteFile(kHandle, 0x02, nullptr, nullptr); },
     kCardRefused},
    {"challenge_no_destination", [] { return GetChallenge(kHandle, nullptr, 8, nullptr); },
     kCardRefused},
};

class CommandRefusalTest : public ScriptedCardTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CommandRefusalTest, RefusedWithoutSending) {
  EXPECT_EQ(GetParam().call(), GetParam().result);
  // The result code alone would not show that nothing was sent, since a card could have returned
  // an error too.
  EXPECT_TRUE(commands_.empty());
}

INSTANTIATE_TEST_SUITE_P(Refusals, CommandRefusalTest, ::testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

using CardResponseTest = ScriptedCardTest;

TEST_F(CardResponseTest, TransmitTakesTheStatusFromTheLastTwoBytes) {
  const std::uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x02};
  std::uint8_t response[kApduBufferSize];
  struct {
    // The first two rows have a status; the second also has 2 data bytes before it. Answers of 0
    // or 1 byte have no room for one, and one byte above the buffer size is refused as well.
    Bytes answer;
    int status;
    int dataLength;
  } cases[] = {
      {{0x90, 0x00}, kSwSuccess, 0},
      {{0x12, 0x34, 0x6A, 0x82}, kSwFileNotFound, 2},
      {{0x90}, kCardRefused, -5},
      {{}, kCardRefused, -5},
      {Bytes(kApduBufferSize + 1, 0x90), kCardRefused, -5},
  };
  for (const auto& c : cases) {
    Answer(c.answer);
    // The value -5 can't be a real length, so finding it afterwards proves the output was not
    // touched.
    int dataLength = -5;
    EXPECT_EQ(TransmitApdu(kHandle, command, sizeof command, response, &dataLength), c.status);
    EXPECT_EQ(dataLength, c.dataLength);
  }
}

TEST_F(CardResponseTest, SelectPathStopsAfterAFailedFirstSelect) {
  Answer({0x6A, 0x82});
  EXPECT_EQ(SelectPath(kHandle, kPath1501, 2, nullptr), kSwFileNotFound);
  // The master file is selected first, and its error is returned without sending the path.
  EXPECT_EQ(commands_, std::vector<Bytes>({{0x00, 0xA4, 0x00, 0x00, 0x00}}));

  // Clears the record so that the second run is compared alone. No reply is queued for it, and
  // both commands are expected to succeed.
  commands_.clear();
  EXPECT_EQ(SelectPath(kHandle, kPath1501, 2, nullptr), kSwSuccess);
  EXPECT_EQ(commands_, std::vector<Bytes>({{0x00, 0xA4, 0x00, 0x00, 0x00},
                                           {0x00, 0xA4, 0x08, 0x00, 0x02, 0x15, 0x01}}));
}

// Only an answer of exactly the asked length is a read: a short one would
// leave the rest of the destination as it was, and counts as a failure.
TEST_F(CardResponseTest, ReadCopiesExactlyTheAskedBytesOnSuccessOnly) {
  // Four marker bytes that must survive each refused read.
  std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // An error status wins over the data length, so one byte followed by 6A82 reports the card's
  // status. After 90 00, fewer than 4 bytes is a short answer, and 5 bytes is refused because it
  // would not fit the destination.
  const struct {
    Bytes answer;
    int status;
  } refused[] = {
      {{0x09, 0x6A, 0x82}, kSwFileNotFound},
      {{0x01, 0x02, 0x03, 0x90, 0x00}, kCardShortAnswer},
      {{0x90, 0x00}, kCardShortAnswer},
      {{0x09, 0x09, 0x09, 0x09, 0x09, 0x90, 0x00}, kCardRefused},
  };
  for (const auto& c : refused) {
    Answer(c.answer);
    EXPECT_EQ(ReadBinary(kHandle, 0, out, 4, nullptr), c.status);
    EXPECT_EQ(Bytes(out, out + 4), Bytes(4, 0xEE));
  }
  Answer({0x01, 0x02, 0x03, 0x04, 0x90, 0x00});
  EXPECT_EQ(ReadBinary(kHandle, 0, out, 4, nullptr), kSwSuccess);
  EXPECT_EQ(Bytes(out, out + 4), Bytes({0x01, 0x02, 0x03, 0x04}));
}

TEST_F(CardResponseTest, ShortChallengeOrSerialAnswersFailWithoutWriting) {
  Bytes challenge(8, 0xEE);
  // Seven bytes with a good status: success from the card is not enough, the length has to match
  // as well.
  Answer(Concat({Bytes(7, 0x11), {0x90, 0x00}}));
  EXPECT_EQ(GetChallenge(kHandle, challenge.data(), 8, nullptr), kCardShortAnswer);
  EXPECT_EQ(challenge, Bytes(8, 0xEE));

  char text[17];
  std::memset(text, 'x', sizeof text);
  // One byte short of the 17 asked for. The text stays as it was, so a caller must look at the
  // status before using it as a string.
  Answer(Concat({Bytes(16, 0x11), {0x90, 0x00}}));
  EXPECT_EQ(VelKa_GetSn(kHandle, 0x03, text, nullptr), kCardShortAnswer);
  EXPECT_EQ(text[0], 'x');
}

TEST_F(CardResponseTest, PerformSecurityOperationFillsTheOutputOnlyOnSuccess) {
  std::uint8_t out[128] = {};
  int length = -5;
  Answer({0x69, 0x88});
  EXPECT_EQ(PerformSecurityOperation(kHandle, 1, kData128.data(), 128, out, &length, nullptr),
            kSwWrongPinMac);
  // On an error the length is not even set to 0, so callers can rely on it only after success.
  EXPECT_EQ(length, -5);

  Answer(Concat({kData128, {0x90, 0x00}}));
  EXPECT_EQ(PerformSecurityOperation(kHandle, 1, kData128.data(), 128, out, &length, nullptr),
            kSwSuccess);
  EXPECT_EQ(length, 128);
  EXPECT_EQ(Bytes(out, out + 128), kData128);
}

TEST_F(CardResponseTest, GenerateKeyPairPassesEveryStatusThrough) {
  Answer({0x6A, 0x82});
  // The card's own status comes back unchanged, not folded into a general failure code.
  EXPECT_EQ(GenerateKeyPair(kHandle, kFid0002, kFid0001, 0, nullptr), kSwFileNotFound);
}

TEST_F(CardResponseTest, SerialNumberIsHexOfResponseBytesNineToSixteen) {
  // One more than the 17 characters needed, filled with x so that a missing terminator would show
  // in the string comparison.
  char text[18];
  std::memset(text, 'x', sizeof text);
  // Nine filler bytes of 0x77 take offsets 0 to 8 and must not appear in the text. The next eight
  // become 16 digits, with leading zeros kept.
  Answer(Concat({Bytes(9, 0x77), {0x00, 0x00, 0x00, 0x12, 0x34, 0xAB, 0xCD, 0xEF, 0x90, 0x00}}));
  EXPECT_EQ(VelKa_GetSn(kHandle, 0x03, text, nullptr), kSwSuccess);
  EXPECT_STREQ(text, "0000001234ABCDEF");

  std::memset(text, 'x', sizeof text);
  Answer({0x69, 0x82});
  EXPECT_EQ(VelKa_GetSn(kHandle, 0x03, text, nullptr), 0x6982);
  EXPECT_EQ(text[0], 'x');
}

TEST(BytesToHex, UpperCaseDigitsAndATerminator) {
  const std::uint8_t bytes[] = {0x00, 0x9F, 0xA5};
  char text[8];
  std::memset(text, 'x', sizeof text);
  // Returns the digits written without counting the terminator, so the text needs 2 * 3 + 1 = 7
  // characters here.
  EXPECT_EQ(BytesToHex(bytes, text, 3), 6);
  EXPECT_STREQ(text, "009FA5");
  // Even a count of 0 writes the terminator, which clears the text left from the call before.
  EXPECT_EQ(BytesToHex(bytes, text, 0), 0);
  EXPECT_STREQ(text, "");
}

// The expected number of challenges is length / 16 + 1: one for 0, two for 16 and two for 20.
struct RandomCase {
  int length;
  std::size_t challenges;
};

class TokenRandomTest : public ScriptedCardTest,
                        public ::testing::WithParamInterface<RandomCase> {};

TEST_P(TokenRandomTest, FetchesOneBlockMoreThanWholeBlocks) {
  const RandomCase c = GetParam();
  // Reply i starts at 16 * i, so the replies joined in order count up from 0. A swapped block or a
  // wrong offset would break the run.
  for (std::size_t i = 0; i < c.challenges; ++i)
    Answer(Concat({Sequence(16, static_cast<std::uint8_t>(16 * i)), {0x90, 0x00}}));
  Bytes out(32, 0xEE);
  EXPECT_EQ(GetTokenRandom(kHandle, out.data(), c.length), 0);
  ASSERT_EQ(commands_.size(), c.challenges);
  // Each request asks for a full 16 bytes, even when only a few or none of them are still needed.
  for (const Bytes& command : commands_) EXPECT_EQ(command, Bytes({0x00, 0x84, 0x00, 0x00, 0x10}));
  Bytes expected = Sequence(c.length, 0);
  // Bytes beyond the asked length keep their marker: for 20, the last 12 fetched bytes are dropped
  // and not written to the caller's buffer.
  expected.resize(32, 0xEE);
  EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Lengths, TokenRandomTest,
                         ::testing::Values(RandomCase{0, 1}, RandomCase{16, 2}, RandomCase{20, 2}),
                         [](const auto& info) {
                           // Builds names such as bytes_16, so the lengths in the list must
                           // differ.
                           return "bytes_" + std::to_string(info.param.length);
                         });

// A caller's length beyond the bound is refused before the first command:
// near 2^31 the block count would overflow, and every 16 bytes cost a round trip.
TEST_F(CardResponseTest, TokenRandomRefusesLengthsBeyondItsBound) {
  Bytes out(16, 0xEE);
  // For 0x7FFFFFF0 the rule length / 16 + 1 gives 0x8000000 blocks, and times 16 that is 2^31, one
  // more than an int can hold. The first value checks the edge of the bound and the last one the
  // sign.
  for (const int length : {kMaxTokenRandom + 1, 0x7FFFFFF0, 0x7FFFFFFF, -1}) {
    SCOPED_TRACE(length);
    // The buffer has only 16 bytes, so the check must come before any copy.
    EXPECT_EQ(GetTokenRandom(kHandle, out.data(), length), kNteFail);
  }
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(out, Bytes(16, 0xEE));
}

TEST_F(CardResponseTest, TokenRandomFailsWithoutWritingWhenAChallengeFails) {
  Answer(Concat({Bytes(16, 0x11), {0x90, 0x00}}));
  // 20 bytes take two challenges, and this second one fails. The good first block must not reach
  // the caller, and the result is kNteFail, not the card's 6A86.
  Answer({0x6A, 0x86});
  Bytes out(20, 0xEE);
  EXPECT_EQ(GetTokenRandom(kHandle, out.data(), 20), kNteFail);
  EXPECT_EQ(out, Bytes(20, 0xEE));
}
}  // namespace
}  // namespace vel::test
