// The device service's answers to the eight requests, its handling of bad
// requests, token removal, faults and token images across restarts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "card/sm.h"
#include "card/status.h"
#include "sim/service/device_service.h"
#include "sim/service/faults.h"
#include "tests/host/common/sim_fixture.h"
#include "tests/host/simservice/wire_helpers.h"
#include "tests/host/simtoken/token_driver.h"

namespace {
using namespace simtest;

// Feeds raw request bytes to a device service in the same process and checks the replies field by
// field. Requests start with a two-byte little-endian code and replies with a two-byte result; an
// APDU reply then has its length at offset 6 and its data at offset 10. Most tests open a token by
// name and use the returned handle. For protected answers a TokenDriver plays the module's side
// over the same path, and its session must stay in step with the token's. Faults and removals act
// on later replies, so the order of requests matters.
constexpr std::uint16_t kInitialize = 1, kFinalize = 2, kList = 3, kClose = 6, kReset = 7,
                        kInfo = 8;
// A three-digit PIN for key reference 1; sending it costs the token one try.
const Bytes kWrongUserPin = {0x00, 0x20, 0x00, 0x01, 0x03, '9', '9', '9'};
// The serial number under the fixed-key session: a protected answer.
const Bytes kSerialRead = {0x80, 0x30, 0x00, 0x03, 0x11};
// The serial of token 0 as bytes, matching 0000001234ABCDEF in the text listings.
const Bytes kSerial = {0x00, 0x00, 0x00, 0x12, 0x34, 0xAB, 0xCD, 0xEF};

class DeviceServiceTest : public vel::test::SimDeviceTest {
 protected:
  DeviceServiceTest() : SimDeviceTest(2) {}

  // A missing reply is recorded as a failure and replaced by ten 0xFF bytes, so that callers can
  // still read the fields at offsets 2 and 6 and see a non-zero result. Tests that expect silence
  // call HandleRequest directly.
  Bytes Ask(const Bytes& request) {
    std::optional<Bytes> reply = Service().HandleRequest(request.data(), request.size());
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Bytes(10, 0xFF));
  }
  // Returns the handle field even when the open failed; the field is then zero.
  std::uint32_t Open(const std::string& name) {
    const Bytes reply = Ask(OpenRequest(name));
    EXPECT_EQ(Result(reply), 0) << name;
    return U32At(reply, 2);
  }
  // A good APDU on the handle gives the token's full response.
  void ExpectApduWorks(std::uint32_t handle) {
    // The ten bytes are eight of challenge and the status 90 00. A failed ASSERT leaves just this
    // helper, and the calling test goes on.
    const Bytes reply = Ask(ApduRequest(handle, kGetChallenge8));
    ASSERT_EQ(Result(reply), 0);
    const Bytes response = ReplyData(reply);
    ASSERT_EQ(response.size(), 10u);
    EXPECT_EQ(response[8], 0x90);
    EXPECT_EQ(response[9], 0x00);
  }
  // The module's side of a token conversation through the service.
  TokenDriver Driver(std::uint32_t handle) {
    // Every APDU the driver sends passes through Ask and so counts as service traffic: it can use
    // up a waiting fault. The lambda keeps a pointer to the fixture, so the driver must not
    // outlive the test.
    return TokenDriver([this, handle](const Bytes& apdu) {
      return ReplyData(Ask(ApduRequest(handle, apdu)));
    });
  }
  // A fixed-key session on the handle and the wrapped serial read for it.
  Bytes SerialRequest(TokenDriver& driver, std::uint32_t handle) {
    // Opens a new session on each call, so a request is wrapped for the session it starts,
    // whatever an earlier fault did to the previous one. Opening it sends APDUs at once, while the
    // returned request is left for the caller to send.
    EXPECT_EQ(driver.OpenSession(3, VELCSP_FIXED_SESSION_KEY), vel::kSwSuccess);
    return ApduRequest(handle, driver.Wrap(kSerialRead, 2));
  }
  void ExpectUnknownHandle(const Bytes& reply) {
    EXPECT_EQ(Result(reply), sim::kResultUnknownDevice);
    EXPECT_GE(reply.size(), 7u);  // long enough for the module to read the result
    EXPECT_EQ(U32At(reply, 6), 0u);
  }
};

TEST_F(DeviceServiceTest, InitializeAndFinalizeAnswerSuccess) {
  // These two answers have no fields after the result, so a success is just two zero bytes.
  for (std::uint16_t code : {kInitialize, kFinalize}) EXPECT_EQ(Ask(Code(code)), Code(0));
}

TEST_F(DeviceServiceTest, ListHoldsZeroEndedNamesTheirLengthAndCount) {
  // The zero bytes are added as characters because a string literal would end at them. Each name
  // takes 15 + 1 bytes, so the length field holds 32 and the whole reply 42 bytes.
  const std::string names = std::string("VEL USB Token 0") + '\0' + "VEL USB Token 1" + '\0';
  Bytes expected = Code(0);
  AppendU32(expected, static_cast<std::uint32_t>(names.size()));
  expected.insert(expected.end(), names.begin(), names.end());
  AppendU32(expected, 2);
  EXPECT_EQ(Ask(Code(kList)), expected);
}

TEST_F(DeviceServiceTest, EveryOpenGetsAFreshHandleThatStaysValidUntilClosed) {
  // Two opens of the same token give separate handles, so closing one below must leave the other
  // working.
  const std::uint32_t first = Open(TokenName(0));
  const std::uint32_t second = Open(TokenName(0));
  const std::uint32_t other = Open(TokenName(1));
  EXPECT_NE(first, 0u);
  EXPECT_NE(first, second);
  EXPECT_NE(second, other);
  ExpectApduWorks(first);

  EXPECT_EQ(Ask(HandleRequest(kClose, first)), Bytes({0, 0, 0, 0, 0, 0}));
  ExpectUnknownHandle(Ask(ApduRequest(first, kGetChallenge8)));
  ExpectApduWorks(second);
  // The closed handle's value is not given out again; otherwise a client still holding it would
  // reach the new opening.
  const std::uint32_t reopened = Open(TokenName(0));
  EXPECT_NE(reopened, first);
  EXPECT_NE(reopened, second);
}

TEST_F(DeviceServiceTest, OpenOfAnUnknownNameFailsWithHandleZero) {
  // The name travels without its terminator; one with it names no token.
  for (const std::string& name : {std::string("VEL USB Token 7"), std::string("VEL USB Token 0", 16),
                                 std::string("VEL USB Token "), std::string()}) {
    const Bytes reply = Ask(OpenRequest(name));
    EXPECT_EQ(Result(reply), sim::kResultUnknownDevice) << name;
    EXPECT_EQ(U32At(reply, 2), 0u);
  }
}

TEST_F(DeviceServiceTest, ApduReplyCarriesTheTokensResponseAtOffsetTen) {
  const std::uint32_t handle = Open(TokenName(1));
  // Whether this SELECT succeeds does not matter: the reply is compared with the response recorded
  // in the trace.
  const Bytes select = {0x00, 0xA4, 0x08, 0x00, 0x04, 0x15, 0x01, 0x1F, 0x01};
  const Bytes reply = Ask(ApduRequest(handle, select));
  ASSERT_GE(reply.size(), 10u);
  EXPECT_EQ(Result(reply), 0);
  EXPECT_EQ(U32At(reply, 2), 0u);
  EXPECT_EQ(reply.size(), 10u + U32At(reply, 6));
  const std::vector<sim::TraceEntry> trace = Service().Trace();
  // One entry, although two requests were made: opening a token is not traced.
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].device, TokenName(1));
  EXPECT_EQ(trace[0].command, select);
  EXPECT_EQ(ReplyData(reply), trace[0].response);
}

TEST_F(DeviceServiceTest, ResetGivesTheAnswerToResetAndKeepsTheHandle) {
  const std::uint32_t handle = Open(TokenName(0));
  Bytes answerToReset;
  // Resets the token directly to learn the expected bytes, so the test holds no copy of them.
  Service().WithToken(TokenName(0), [&](sim::SimToken& token) { answerToReset = token.Reset(); });
  const Bytes reply = Ask(HandleRequest(kReset, handle));
  EXPECT_EQ(Result(reply), 0);
  EXPECT_FALSE(answerToReset.empty());
  EXPECT_EQ(ReplyData(reply), answerToReset);
  ExpectApduWorks(handle);
}

TEST_F(DeviceServiceTest, InformationNamesTheDeviceAndItsSerial) {
  const Bytes reply = Ask(HandleRequest(kInfo, Open(TokenName(1))));
  EXPECT_EQ(Result(reply), 0);
  const Bytes data = ReplyData(reply);
  const std::string text(data.begin(), data.end());
  EXPECT_NE(text.find(TokenName(1)), std::string::npos) << text;
  EXPECT_NE(text.find("0000001234ABCDF0"), std::string::npos) << text;
}

TEST_F(DeviceServiceTest, MalformedRequestsGetANonZeroResultAndServiceGoesOn) {
  const std::uint32_t handle = Open(TokenName(0));
  Bytes openTooLong = OpenRequest(TokenName(0));
  // N is at offset 2, after the code. The name has 15 characters, so the low byte becomes 16 here
  // and 14 below, without a carry.
  openTooLong[2] += 1;  // N one beyond the message
  Bytes openTooShort = OpenRequest(TokenName(0));
  openTooShort[2] -= 1;
  Bytes apduLengthOff = ApduRequest(handle, kGetChallenge8);
  // The APDU length starts at offset 6, after the code and the handle. It now claims 255 bytes
  // where five follow.
  apduLengthOff[6] = 0xFF;
  // With an empty APDU the request is just its ten-byte head; dropping one byte leaves the length
  // field incomplete.
  Bytes apduHeadCut = ApduRequest(handle, {});
  apduHeadCut.pop_back();
  // Ten bytes of head and 2039 of APDU make 2049, one more than the 2048 the pipe buffer holds.
  Bytes oversized = ApduRequest(handle, Bytes(2048 - 10 + 1, 0));
  const struct {
    const char* what;
    Bytes request;
    std::uint16_t result;
  } cases[] = {
      {"empty", {}, sim::kResultBadRequest},
      {"one byte", {0x05}, sim::kResultBadRequest},
      {"code 0", Code(0), sim::kResultBadRequest},
      {"code 9", Code(9), sim::kResultBadRequest},
      {"code FFFF", Code(0xFFFF), sim::kResultBadRequest},
      {"initialize with a tail", {1, 0, 0}, sim::kResultBadRequest},
      {"list with a tail", {3, 0, 0, 0, 0, 0}, sim::kResultBadRequest},
      {"open without its length", {4, 0, 1, 0, 0}, sim::kResultBadRequest},
      {"open length beyond the message", openTooLong, sim::kResultBadRequest},
      {"open length short of the message", openTooShort, sim::kResultBadRequest},
      {"apdu head cut", apduHeadCut, sim::kResultBadRequest},
      {"apdu length off", apduLengthOff, sim::kResultBadRequest},
      {"request over the pipe buffer", oversized, sim::kResultBadRequest},
      {"close cut", {6, 0, 1, 0, 0}, sim::kResultBadRequest},
      {"close with a tail", {6, 0, 1, 0, 0, 0, 0}, sim::kResultBadRequest},
      {"apdu on handle 0", ApduRequest(0, kGetChallenge8), sim::kResultUnknownDevice},
      {"apdu on an unknown handle", ApduRequest(handle + 1000, kGetChallenge8),
       sim::kResultUnknownDevice},
      {"close of an unknown handle", HandleRequest(kClose, handle + 1000),
       sim::kResultUnknownDevice},
      {"reset of an unknown handle", HandleRequest(kReset, handle + 1000),
       sim::kResultUnknownDevice},
      {"info of an unknown handle", HandleRequest(kInfo, 0), sim::kResultUnknownDevice},
  };
  for (const auto& c : cases) {
    const Bytes reply = Ask(c.request);
    EXPECT_EQ(Result(reply), c.result) << c.what;
    // Every field the module reads lies inside the reply and reads zero.
    ASSERT_EQ(reply.size(), 10u) << c.what;
    EXPECT_EQ(Bytes(reply.begin() + 2, reply.end()), Bytes(8, 0)) << c.what;
    // A good APDU after each bad request shows that neither the service nor the open handle was
    // harmed by it.
    ExpectApduWorks(handle);
  }
}

TEST_F(DeviceServiceTest, RemovedTokenLeavesTheListAndItsHandlesStopAnswering) {
  const std::uint32_t handle = Open(TokenName(0));
  const std::string removed = TokenName(0);
  ASSERT_TRUE(Service().RemoveToken(removed));
  EXPECT_FALSE(Service().RemoveToken(removed));
  EXPECT_EQ(Service().DeviceNames(), std::vector<std::string>{"VEL USB Token 1"});
  // With one name left, the count follows 2 bytes of result, 4 of length and 16 of name, at offset
  // 22.
  EXPECT_EQ(U32At(Ask(Code(kList)), 2 + 4 + 16), 1u);

  ExpectUnknownHandle(Ask(ApduRequest(handle, kGetChallenge8)));
  ExpectUnknownHandle(Ask(HandleRequest(kReset, handle)));
  EXPECT_EQ(Result(Ask(OpenRequest(removed))), sim::kResultUnknownDevice);

  // Putting the token back does not revive handles from before the removal; a client has to open
  // it again.
  ASSERT_TRUE(Service().InsertToken(removed));
  EXPECT_FALSE(Service().InsertToken(removed));
  EXPECT_FALSE(Service().InsertToken("VEL USB Token 9"));
  ExpectUnknownHandle(Ask(ApduRequest(handle, kGetChallenge8)));
  const std::uint32_t fresh = Open(removed);
  EXPECT_NE(fresh, handle);
  ExpectApduWorks(fresh);
  EXPECT_EQ(Service().DeviceNames().size(), 2u);
}

TEST_F(DeviceServiceTest, RemovalAfterApdusTakesTheTokenOnceItsAnswerIsOut) {
  const std::uint32_t handle = Open(TokenName(0));
  const std::uint32_t other = Open(TokenName(1));
  // The count runs over APDUs on any token, and the token that answers the last one is removed.
  // The second goes to token 1, so token 1 disappears and token 0 stays.
  Service().RemoveAfterApdus(2);
  ExpectApduWorks(handle);
  ExpectApduWorks(other);  // the second APDU, answered in full, by token 1
  ExpectUnknownHandle(Ask(ApduRequest(other, kGetChallenge8)));
  ExpectApduWorks(handle);
  EXPECT_EQ(Service().DeviceNames(), std::vector<std::string>{"VEL USB Token 0"});

  Service().RemoveAfterApdus(1);
  // Zero cancels the pending removal. Had it stayed, the first APDU below would have taken the
  // token away and the second would fail.
  Service().RemoveAfterApdus(0);  // withdrawn
  ExpectApduWorks(handle);
  ExpectApduWorks(handle);
}

TEST_F(DeviceServiceTest, FaultsHitTheNextFittingReplyOneEachInOrder) {
  const std::uint32_t handle = Open(TokenName(0));
  const Bytes apdu = ApduRequest(handle, kGetChallenge8);
  // Four faults are queued for four identical requests, and each request uses up the one at the
  // front.
  Service().InjectFault({sim::FaultKind::NoReply});
  Service().InjectFault({sim::FaultKind::ShortReply});
  Service().InjectFault({sim::FaultKind::WrongLength});
  Service().InjectFault({sim::FaultKind::Delay, 5});

  EXPECT_FALSE(Service().HandleRequest(apdu.data(), apdu.size()).has_value());
  EXPECT_EQ(Ask(apdu).size(), 6u);  // one short of the 7 the module needs
  const Bytes wrongLength = Ask(apdu);
  // 2039 is one more than the 2038 data bytes that fit behind the ten-byte head in a 2048-byte
  // pipe buffer. The reply keeps its true 20 bytes; just the length field is wrong.
  EXPECT_EQ(U32At(wrongLength, 6), 2039u);
  EXPECT_EQ(wrongLength.size(), 20u);
  EXPECT_EQ(Result(Ask(apdu)), 0);  // delayed, otherwise sound
  ExpectApduWorks(handle);
}

TEST_F(DeviceServiceTest, EveryFaultActsOnAProtectedAnswer) {
  const std::uint32_t handle = Open(TokenName(0));
  TokenDriver driver = Driver(handle);
  // The checks are lambdas without captures, which convert to plain function pointers, so the
  // driver and the reply are passed in as arguments.
  const struct {
    sim::Fault fault;
    void (*check)(TokenDriver&, const std::optional<Bytes>&);
  } cases[] = {
      {{sim::FaultKind::NoReply}, [](TokenDriver&, const std::optional<Bytes>& reply) {
         EXPECT_FALSE(reply.has_value());
       }},
      {{sim::FaultKind::ShortReply}, [](TokenDriver&, const std::optional<Bytes>& reply) {
         ASSERT_TRUE(reply.has_value());
         EXPECT_EQ(reply->size(), 6u);
       }},
      {{sim::FaultKind::WrongLength}, [](TokenDriver&, const std::optional<Bytes>& reply) {
         ASSERT_TRUE(reply.has_value());
         EXPECT_EQ(U32At(*reply, 6), 2039u);
         EXPECT_GT(reply->size(), 10u + 20u);  // the protected answer is still there
       }},
      {{sim::FaultKind::CorruptMac}, [](TokenDriver& d, const std::optional<Bytes>& reply) {
         ASSERT_TRUE(reply.has_value());
         const Bytes response = ReplyData(*reply);
         // The status bytes are left intact, so the failure to unwrap comes from the MAC and not
         // from an error status.
         EXPECT_EQ(Bytes(response.end() - 2, response.end()), Bytes({0x90, 0x00}));
         EXPECT_EQ(d.Unwrap(response).sw, vel::kSmMacMismatch);
       }},
      {{sim::FaultKind::Oversized}, [](TokenDriver& d, const std::optional<Bytes>& reply) {
         ASSERT_TRUE(reply.has_value());
         ASSERT_EQ(reply->size(), 4096u);  // twice what the pipe carries
         // The length field still gives the size of the genuine answer, so the answer can be cut
         // out of the filler that follows it.
         const std::uint32_t length = U32At(*reply, 6);
         const Bytes response(reply->begin() + 10, reply->begin() + 10 + length);
         EXPECT_EQ(d.Unwrap(response).sw, vel::kSwSuccess);  // the answer itself is whole
       }},
      {{sim::FaultKind::Delay, 5}, [](TokenDriver& d, const std::optional<Bytes>& reply) {
         ASSERT_TRUE(reply.has_value());
         const Response unwrapped = d.Unwrap(ReplyData(*reply));
         EXPECT_EQ(unwrapped.sw, vel::kSwSuccess);
         // The eight serial bytes follow nine other bytes in the unwrapped data.
         EXPECT_EQ(Bytes(unwrapped.data.begin() + 9, unwrapped.data.end()), kSerial);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(sim::DescribeFault(c.fault));
    // The session must be opened before the fault is queued; otherwise one of the APDUs that open
    // it could take the fault in place of the serial read.
    const Bytes request = SerialRequest(driver, handle);
    Service().InjectFault(c.fault);
    c.check(driver, Service().HandleRequest(request.data(), request.size()));
    // An unused fault would stay in the queue and strike the next case.
    EXPECT_TRUE(Service().PendingFaults().empty());
  }
  // Without a fault the same read unwraps: the checks above saw the faults.
  const Response sound = driver.Unwrap(ReplyData(Ask(SerialRequest(driver, handle))));
  EXPECT_EQ(sound.sw, vel::kSwSuccess);
}

TEST_F(DeviceServiceTest, FaultsThatNeedAFieldWaitForAReplyWithIt) {
  const std::uint32_t handle = Open(TokenName(0));
  TokenDriver driver = Driver(handle);
  // Wrapped here but sent further down. Until then no other APDU may go to this token, or the
  // session would no longer match the request.
  const Bytes request = SerialRequest(driver, handle);
  Service().InjectFault({sim::FaultKind::CorruptMac});
  Service().InjectFault({sim::FaultKind::ShortReply});
  // GET CHALLENGE (on the other token, so the session stays) answers
  // without a MAC: the MAC fault waits, and so does the fault behind it,
  // until the protected answer comes.
  EXPECT_EQ(U32At(Ask(ApduRequest(Open(TokenName(1)), kGetChallenge8)), 6), 10u);
  ASSERT_EQ(Service().PendingFaults().size(), 2u);
  // The protected answer takes the MAC fault and no more: one reply uses one fault, so the short
  // reply is left for the list request.
  EXPECT_EQ(driver.Unwrap(ReplyData(Ask(request))).sw, vel::kSmMacMismatch);
  EXPECT_EQ(Ask(Code(kList)).size(), 2u);
  EXPECT_TRUE(Service().PendingFaults().empty());

  // The initialize answer is just the two-byte result and passes unchanged, while the fault stays
  // queued for the list reply.
  Service().InjectFault({sim::FaultKind::ShortReply});
  EXPECT_EQ(Ask(Code(kInitialize)), Code(0));  // no minimum to undercut
  EXPECT_EQ(Ask(Code(kList)).size(), 2u);
  Service().InjectFault({sim::FaultKind::WrongLength});
  // An open reply holds a result and a handle, so the fault waits. In the list reply the length is
  // at offset 2, not 6 as in an APDU reply.
  EXPECT_EQ(Ask(OpenRequest(TokenName(0))).size(), 6u);  // no length field
  EXPECT_EQ(U32At(Ask(Code(kList)), 2), 2039u);
}

TEST_F(DeviceServiceTest, TokenStateSurvivesARestartOnTheSameFolder) {
  const std::uint32_t handle = Open(TokenName(1));
  int triesBefore = 0;
  // The count is read before the wrong PIN is sent, so the comparison after the restart needs no
  // fixed starting value.
  Service().WithToken(TokenName(1), [&](sim::SimToken& t) { triesBefore = t.TriesLeft(1); });
  Ask(ApduRequest(handle, kWrongUserPin));
  const std::string added = Service().AddToken();
  EXPECT_EQ(added, "VEL USB Token 2");

  RestartService();
  const std::vector<sim::TokenStatus> tokens = Service().Tokens();
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(tokens[2].name, added);
  // Serials go up by one per token: ...CDEF, ...CDF0, and ...CDF1 for the added one.
  EXPECT_EQ(tokens[2].serialHex, "0000001234ABCDF1");
  int triesAfter = 0;
  Service().WithToken(TokenName(1), [&](sim::SimToken& t) { triesAfter = t.TriesLeft(1); });
  EXPECT_EQ(triesAfter, triesBefore - 1);
  // Token state outlasts the service but handles do not, so a client has to open the token again
  // after a restart.
  ExpectUnknownHandle(Ask(ApduRequest(handle, kGetChallenge8)));
}

TEST_F(DeviceServiceTest, TheStateFolderAndItsImagesAreTheOwnersAlone) {
  namespace fs = std::filesystem;
  EXPECT_TRUE(Service().StateFolderPrivate());
  // The folder must have mode 0700, and the image below 0600, with nothing for group or others.
  EXPECT_EQ(fs::status(StateDirectory()).permissions(), fs::perms::owner_all);
  // Changes the token's state first, so the permissions are checked on the image as it stands
  // after a change.
  Service().WithToken(TokenName(0), [](sim::SimToken& token) { token.SetTriesLeft(1, 3); });
  EXPECT_EQ(fs::status(fs::path(StateDirectory()) / "token0.img").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DeviceServiceTest, ADamagedImageStopsTheServiceAndStaysAsItWas) {
  const std::filesystem::path image = std::filesystem::path(StateDirectory()) / "token1.img";
  ASSERT_TRUE(std::filesystem::exists(image));
  { std::ofstream(image, std::ios::binary | std::ios::trunc) << "not an image"; }
  // The stream above is a temporary, destroyed at the end of its statement, so the damaged content
  // is on disk before the second service starts on the folder.
  sim::ServiceOptions options;
  options.stateDirectory = StateDirectory();
  EXPECT_THROW(sim::DeviceService{options}, std::runtime_error);
  // Reads the file back to show that the failed start did not replace the damaged image with a
  // fresh token, which would lose whatever could still be recovered from it.
  std::ifstream in(image, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not an image");
}
}  // namespace
