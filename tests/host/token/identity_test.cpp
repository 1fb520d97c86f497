// Serial numbers, the first token's serial, the flags file and the
// dynamic-code commands.
#include "token/identity.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "card/status.h"
#include "tests/host/token/token_test.h"
#include "token/files.h"

namespace vel::test {
namespace {
constexpr std::uint16_t kPipeOpenCode = 4;

class IdentityTest : public TokenTest {};

TEST_F(IdentityTest, SerialIsShortenedOnlyAfterSixLeadingZeros) {
  // Six leading zeros are cut and leave 10 of 16 characters. Five leading zeros are not enough,
  // and six zeros behind a leading 1 do not count, so both of those serials come back whole.
  const struct {
    const char* tokenSerial;
    const char* text;
  } cases[] = {
      {"0000001234ABCDEF", "1234ABCDEF"},
      {"0000011234ABCDEF", "0000011234ABCDEF"},
      {"1000001234ABCDEF", "1000001234ABCDEF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tokenSerial);
    sim::Personalisation personalisation;
    personalisation.serialHex = c.tokenSerial;
    // The serial is set when a token is personalised, so each case adds and opens a token of its
    // own.
    const DeviceHandle handle = Open(Service().AddToken(personalisation));
    char sn[17];
    // Filled with 'x' so that a missing terminator shows: after the shortened serial, index 10
    // must have been set to zero by the call.
    std::memset(sn, 'x', sizeof sn);
    EXPECT_EQ(VelXe_GetSn(handle, sn), kSwSuccess);
    EXPECT_STREQ(sn, c.text);
  }
}

// The serial command goes under the fixed-key session with an Le object only.
TEST_F(IdentityTest, SerialIsReadUnderTheFixedKeySession) {
  char sn[17] = {};
  ASSERT_EQ(VelXe_GetSn(handle_, sn), kSwSuccess);
  const std::vector<Bytes> apdus = SentApdus();
  ASSERT_EQ(apdus.size(), 3u);
  EXPECT_TRUE(StartsWith(apdus[0], {0x00, 0x22, 0xF1, 0x00, 0x0E, 0x95, 0x01, 0x03}));
  EXPECT_TRUE(StartsWith(apdus[1], {0x00, 0x84, 0x00, 0x00, 0x08}));
  EXPECT_TRUE(StartsWith(apdus[2], {0x8C, 0x30, 0x00, 0x03}));
  // Byte 4 is the length of the body, so byte 5 is the tag of the first object in it.
  EXPECT_EQ(apdus[2][5], 0x97) << "an Le object, no data object";
}

TEST_F(IdentityTest, FailedSessionLeavesTheBufferAlone) {
  // The preset has six leading zeros on purpose: if the shortening ran on the old contents after
  // the failure, the buffer would change to "1234ABCDEF".
  char sn[17] = "0000001234ABCDEF";
  Transport().QueueFailure();
  EXPECT_EQ(VelXe_GetSn(handle_, sn), kCardRefused);
  EXPECT_STREQ(sn, "0000001234ABCDEF");
}

// A serial answer whose protection does not check out is no serial: the
// unwrapping's error comes back and the buffer keeps what it held.
TEST_F(IdentityTest, TamperedSerialAnswerFailsWithoutWritingTheBuffer) {
  // Each edit keeps the two status bytes at the end of the answer. The first flips a bit in the
  // byte just before them, the second removes the four bytes before them, and the third leaves
  // nothing else.
  const struct {
    const char* name;
    std::function<void(Bytes&)> edit;
  } tampers[] = {
      {"one MAC bit flipped", [](Bytes& r) { r[r.size() - 3] ^= 0x01; }},
      {"MAC object cut", [](Bytes& r) { r.erase(r.end() - 6, r.end() - 2); }},
      {"only the status word", [](Bytes& r) { r.erase(r.begin(), r.end() - 2); }},
  };
  for (const auto& tamper : tampers) {
    SCOPED_TRACE(tamper.name);
    // Only the answer to the serial command is edited, so the session start and the challenge
    // still succeed and the error can come only from unwrapping that answer.
    Transport().SetResponseFilter([&](const Bytes& command, Bytes& response) {
      if (command.size() > 1 && command[0] == 0x8C && command[1] == 0x30) tamper.edit(response);
    });
    char sn[17] = "untouched";
    const int status = VelXe_GetSn(handle_, sn);
    EXPECT_LT(status, 0);
    EXPECT_STREQ(sn, "untouched");
  }
  // The filter refers to the loop variable by reference, so it must be gone before the next
  // command. The good read that follows shows that the failures left nothing behind.
  Transport().SetResponseFilter(nullptr);
  char sn[17] = {};
  EXPECT_EQ(VelXe_GetSn(handle_, sn), kSwSuccess);
}

class TwoTokenTest : public TokenTest {
 protected:
  TwoTokenTest() : TokenTest(2) {}
};

TEST_F(TwoTokenTest, GetSnReportsTheFirstTokenAndOpensNoOther) {
  char sn[17] = {};
  int length = 0;
  // This call returns 1 for success and 0 for failure, not a status word. The length of 10 is that
  // of the shortened serial without its terminator.
  ASSERT_EQ(GetSN(sn, &length), 1);
  EXPECT_STREQ(sn, "1234ABCDEF");
  EXPECT_EQ(length, 10);

  std::vector<std::string> opened;
  // Comparing the low byte is enough to pick out the open request here; the device name starts
  // after six bytes and has no terminator.
  for (const Bytes& request : Transport().Requests())
    if (request.size() >= 6 && request[0] == kPipeOpenCode)
      opened.emplace_back(request.begin() + 6, request.end());
  EXPECT_EQ(opened, std::vector<std::string>{TokenName(0)});
}

// A list reply in the pipe's format: result 0, length, names, count.
Bytes ListReply(const std::vector<std::string>& names) {
  Bytes list;
  for (const std::string& name : names) {
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
  }
  Bytes reply(2, 0);
  const auto put32 = [&reply](std::uint32_t value) {
    for (int i = 0; i < 4; ++i) reply.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put32(static_cast<std::uint32_t>(list.size()));
  reply.insert(reply.end(), list.begin(), list.end());
  put32(static_cast<std::uint32_t>(names.size()));
  return reply;
}

TEST_F(TwoTokenTest, GetSnFailsCleanlyOnAListThatGrowsBetweenItsTwoCalls) {
  // The first call reports one name; by the second, many more are listed:
  // the device layer refuses a list beyond the announced length plus 10.
  Transport().QueueReply(ListReply({TokenName(0)}));
  std::vector<std::string> grown{TokenName(0)};
  // The added names take 27 or 28 bytes each with their zero byte, 1670 in all, far more than the
  // 10 extra bytes that are tolerated.
  for (int i = 0; i < 60; ++i) grown.push_back("token inserted meanwhile " + std::to_string(i));
  Transport().QueueReply(ListReply(grown));
  char sn[17] = "untouched";
  int length = 77;
  EXPECT_EQ(GetSN(sn, &length), 0);
  EXPECT_STREQ(sn, "untouched");
  EXPECT_EQ(length, 77);
}

TEST_F(TwoTokenTest, GetSnWithoutTokensLeavesItsOutputsAlone) {
  for (const std::string& name : Service().DeviceNames()) Service().RemoveToken(name);
  char sn[17] = "untouched";
  int length = 77;
  // Having no token gives the same 0 as a failed listing, and in both cases the caller's serial
  // and length stay as they were.
  EXPECT_EQ(GetSN(sn, &length), 0);
  EXPECT_STREQ(sn, "untouched");
  EXPECT_EQ(length, 77);
}

class FlagsTest : public TokenTest {
 protected:
  // Rewrites the whole file with one byte changed, so the other flags keep their values. The tests
  // use offset 0 for the default PIN, 4 for the retry code and 8 for the open page.
  void SetFlag(int offset, std::uint8_t value) {
    Bytes flags = File(kFlagsFileId);
    flags[offset] = value;
    SetFile(kFlagsFileId, flags);
  }
};

TEST_F(FlagsTest, RetryLimitIsSixOnlyForCodeOne) {
  // Code 1 alone gives 6 tries. Its neighbours 0 and 2 and the extreme 0xFF fall back to 10.
  const struct {
    std::uint8_t code;
    int tries;
  } cases[] = {{0, 10}, {1, 6}, {2, 10}, {0xFF, 10}};
  for (const auto& c : cases) {
    SetFlag(4, c.code);
    EXPECT_EQ(Vel_GetPinMaxTryTimes(handle_), c.tries) << int(c.code);
  }
}

TEST_F(FlagsTest, DefaultPinAndOpenPageFollowTheirBytes) {
  // The two flags have opposite senses: byte 0 means yes when it is 0, whereas byte 8 means yes
  // when it is exactly 1, so a 2 there counts as no.
  SetFlag(0, 0);
  EXPECT_EQ(Vel_IsDefaultPin(handle_), 1);
  SetFlag(0, 1);
  EXPECT_EQ(Vel_IsDefaultPin(handle_), 0);
  SetFlag(8, 2);
  EXPECT_EQ(Vel_IsOpenPage(handle_), 0);
  SetFlag(8, 1);
  EXPECT_EQ(Vel_IsOpenPage(handle_), 1);
}

TEST_F(FlagsTest, UnreadableFlagsGiveTheNegativeAnswers) {
  // With these bytes a successful read would give a nonzero answer from each of the three queries,
  // so a 0 can come only from the failed exchange.
  SetFlag(0, 0);
  SetFlag(8, 1);
  int (*const queries[])(DeviceHandle) = {Vel_IsDefaultPin, Vel_GetPinMaxTryTimes, Vel_IsOpenPage};
  for (auto query : queries) {
    Transport().QueueFailure();
    EXPECT_EQ(query(handle_), 0);
  }
}

TEST_F(FlagsTest, OpenPageWriteTakesTheLowByteAndSevenZeros) {
  Bytes flags(16, 0x5A);
  SetFile(kFlagsFileId, flags);
  // 0x101 is cut to its low byte, 1. Eight bytes are written from offset 8, the flag and seven
  // zeros, and the 0x5A filling shows that the first eight stay untouched.
  ASSERT_EQ(Vel_ChangeOpenPageFlag(handle_, 0x101), 1);
  const Bytes expected = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(File(kFlagsFileId), expected);
  EXPECT_EQ(Vel_IsOpenPage(handle_), 1);

  Transport().QueueFailure();
  EXPECT_EQ(Vel_ChangeOpenPageFlag(handle_, 0), 0);
}

TEST_F(IdentityTest, DynamicCodeCommandsAreForwardedAsTheyAre) {
  const std::uint8_t code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The support query turns the token's answer into 1 or 0, while the other two calls return the
  // status word.
  EXPECT_EQ(Velxe_IsSupportDynamicCode(handle_), 1);
  EXPECT_EQ(Velxe_InitDynamicCode(handle_, code, 8), kSwSuccess);
  EXPECT_EQ(Velxe_RemoveDynamicCode(handle_), kSwSuccess);
  const std::vector<Bytes> expected = {
      {0x80, 0x84, 0x00, 0x00, 0x00},
      {0x80, 0xD6, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
      {0x80, 0x0E, 0x00, 0x00, 0x00},
  };
  EXPECT_EQ(SentApdus(), expected);
}

TEST_F(IdentityTest, DynamicCodeOfAnotherLengthIsRefusedUnsent) {
  // Nine bytes, so that the call with length 9 still points at memory of that size and only the
  // length is wrong.
  const std::uint8_t code[9] = {};
  EXPECT_EQ(Velxe_InitDynamicCode(handle_, code, 7), kCardRefused);
  EXPECT_EQ(Velxe_InitDynamicCode(handle_, code, 9), kCardRefused);
  EXPECT_EQ(Velxe_InitDynamicCode(handle_, nullptr, 8), kCardRefused);
  // Looks at all requests to the device layer, not just card commands: the refusal happens before
  // either.
  EXPECT_TRUE(Transport().Requests().empty());

  Transport().QueueFailure();
  EXPECT_EQ(Velxe_RemoveDynamicCode(handle_), kCardRefused);
  Transport().QueueFailure();
  // The same failed exchange that gives kCardRefused above reads as "not supported" here.
  EXPECT_EQ(Velxe_IsSupportDynamicCode(handle_), 0);
}
}  // namespace
}  // namespace vel::test
