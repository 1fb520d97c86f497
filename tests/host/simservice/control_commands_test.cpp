// The control commands of a running service, against the service core.
#include <gtest/gtest.h>

#include "sim/service/control_commands.h"
#include "tests/host/common/sim_fixture.h"
#include "tests/host/simservice/wire_helpers.h"

namespace {
using namespace simtest;

// Runs text commands against a service with two tokens and checks their effect from the other
// side, through the service's own calls and through binary requests like those a client sends.
// Answers start with "ok" or "error", or hold the listing asked for. Commands change state that
// lasts through the test: a fault or a pending removal is set first and acts on a later reply, so
// the order of the steps matters. Requests to a token first need a handle from an open request.
class ControlCommandsTest : public vel::test::SimDeviceTest {
 protected:
  ControlCommandsTest() : SimDeviceTest(2) {}
  std::string Run(const std::string& command) {
    return sim::RunControlCommand(Service(), command).text;
  }
  // The result stays -1 if the callback does not run, which no real count of tries can equal.
  int Tries(int index, int keyReference) {
    int tries = -1;
    Service().WithToken(TokenName(index),
                        [&](sim::SimToken& t) { tries = t.TriesLeft(keyReference); });
    return tries;
  }
};

TEST_F(ControlCommandsTest, ListShowsEveryTokenWithItsStateAndSerial) {
  // A removed token keeps its line in the listing with its state changed, so it can still be named
  // for insertion.
  EXPECT_EQ(Run("remove VEL USB Token 0"), "ok");
  EXPECT_EQ(Run("list"),
            "VEL USB Token 0\tremoved\t0000001234ABCDEF\n"
            "VEL USB Token 1\tinserted\t0000001234ABCDF0\n");
  EXPECT_EQ(Run("insert 0"), "ok");  // a number names "VEL USB Token N"
  EXPECT_EQ(Service().DeviceNames().size(), 2u);
  EXPECT_EQ(Run("add"), "ok VEL USB Token 2");
  EXPECT_EQ(Service().DeviceNames().back(), "VEL USB Token 2");
}

TEST_F(ControlCommandsTest, SetTriesAndSetPinReachTheNamedTokenOnly) {
  // The name contains spaces, so the last two words are the arguments: token "VEL USB Token 1",
  // key reference 1, 3 tries.
  EXPECT_EQ(Run("set-tries VEL USB Token 1 1 3"), "ok");
  EXPECT_EQ(Tries(1, 1), 3);
  EXPECT_NE(Tries(0, 1), 3);

  EXPECT_EQ(Run("set-pin 1 1 654321"), "ok");
  const std::uint32_t handle = [&] {
    const Bytes request = OpenRequest(TokenName(1));
    // The handle follows the two-byte result in the open reply, hence offset 2.
    return U32At(*Service().HandleRequest(request.data(), request.size()), 2);
  }();
  // VERIFY for key reference 1 with six PIN digits; status 90 00 means the token accepted the new
  // PIN.
  const Bytes verify = ApduRequest(handle, {0x00, 0x20, 0x00, 0x01, 0x06, '6', '5', '4', '3', '2', '1'});
  const std::optional<Bytes> reply = Service().HandleRequest(verify.data(), verify.size());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(ReplyData(*reply), Bytes({0x90, 0x00}));
}

TEST_F(ControlCommandsTest, FaultAndTraceCommandsReachTheService) {
  // The fault cuts the next list reply to its two-byte result. The request is a temporary, but it
  // lives until the whole expression ends, so its pointer holds during the call.
  EXPECT_EQ(Run("fault short"), "ok");
  EXPECT_EQ(Service().HandleRequest(Code(3).data(), 2)->size(), 2u);
  EXPECT_EQ(Run("fault no-reply"), "ok");
  EXPECT_FALSE(Service().HandleRequest(Code(3).data(), 2).has_value());

  // The garbling and the removal both wait for the APDU below. The open request in between still
  // returns a usable handle and does not count towards the removal.
  EXPECT_EQ(Run("fault garble"), "ok");
  EXPECT_EQ(Run("remove-after 0").rfind("error", 0), 0u);
  EXPECT_EQ(Run("remove-after 1"), "ok");

  EXPECT_EQ(Run("trace-clear"), "ok");
  EXPECT_EQ(Run("trace"), "trace empty\n");
  const Bytes open = OpenRequest(TokenName(0));
  const std::uint32_t handle = U32At(*Service().HandleRequest(open.data(), open.size()), 2);
  const Bytes apdu = ApduRequest(handle, kGetChallenge8);
  const Bytes response = ReplyData(*Service().HandleRequest(apdu.data(), apdu.size()));
  const std::string trace = Run("trace");
  // A search with rfind limited to position 0 tests for a prefix. The challenge is random, so its
  // digits are left out here and just their number, two per byte, is checked next.
  EXPECT_EQ(trace.rfind("VEL USB Token 0 > 0084000008\nVEL USB Token 0 < ", 0), 0u) << trace;
  EXPECT_EQ(trace.size(), std::string("VEL USB Token 0 > 0084000008\nVEL USB Token 0 < \n").size() +
                              2 * response.size());
  // The garbled APDU answer, then the token is gone: its handles no longer answer.
  EXPECT_EQ(response.back(), 0x00 ^ 0xFF);
  EXPECT_EQ(Run("trace-off"), "ok");
  Service().HandleRequest(apdu.data(), apdu.size());
  // Switching the trace off keeps the entry already recorded.
  EXPECT_EQ(Service().Trace().size(), 1u);
  EXPECT_NE(Run("list").find("removed"), std::string::npos);
}

TEST_F(ControlCommandsTest, BadCommandsAreRefusedAndChangeNothing) {
  const std::string pin33(33, '7');
  // Each command breaks one rule: an unknown token, inserting one that is present, a missing,
  // surplus or non-numeric argument, or a value out of range such as 11 tries where the token
  // allows 10.
  for (const std::string& command : std::vector<std::string>{"remove VEL USB Token 7", "insert 1", "set-pin 0 3 1234", "set-pin 0 1", "set-tries 0 1 x",
        "set-tries 0 1 -1", "set-tries 0 1 11", "set-tries 0 2 99", "set-tries 9 1 3",
        "set-pin 0 1 " + pin33, "set-pin 1 2 " + pin33, "fault", "fault delay",
        "fault delay -5", "fault short 5", "fault list extra", "fault melt", "list extra",
        "frobnicate"}) {
    EXPECT_EQ(Run(command).rfind("error", 0), 0u) << command;
  }
  const Bytes list = Code(3);
  // A full list reply has 2 bytes of result, 4 of length, two names of 16 with their zero bytes,
  // and 4 of count: 42 in all. A queued "short" would have cut it.
  EXPECT_EQ(Service().HandleRequest(list.data(), list.size())->size(), 10u + 32u);  // no fault queued
  EXPECT_EQ(Service().DeviceNames().size(), 2u);
  EXPECT_EQ(Tries(0, 1), 10);
  EXPECT_EQ(Tries(0, 2), 10);
  // The PINs are the ones the tokens were issued with.
  const Bytes open = OpenRequest(TokenName(1));
  const std::uint32_t handle = U32At(*Service().HandleRequest(open.data(), open.size()), 2);
  const Bytes verify = ApduRequest(handle, {0x00, 0x20, 0x00, 0x02, 0x08, '1', '2', '3', '4',
                                            '5', '6', '7', '8'});
  EXPECT_EQ(ReplyData(*Service().HandleRequest(verify.data(), verify.size())),
            Bytes({0x90, 0x00}));
}

TEST_F(ControlCommandsTest, SetTriesTakesTheRetryLimitOfTheToken) {
  // Both ends of the range are accepted: the token's full limit and zero.
  EXPECT_EQ(Run("set-tries 0 1 10"), "ok");
  EXPECT_EQ(Run("set-tries 0 1 0"), "ok");
  EXPECT_EQ(Tries(0, 1), 0);
  // A token issued with 6 tries refuses 7 and names its limit.
  const std::string six = [&] {
    sim::Personalisation personalisation;
    personalisation.serialHex = "00000000000000AA";
    // This is a code and not the count itself: code 1 gives the limit of 6 tries.
    personalisation.retryLimitCode = 1;
    return Service().AddToken(personalisation);
  }();
  EXPECT_EQ(Run("set-tries " + six + " 2 7"), "error: N is a count of tries from 0 to 6");
  EXPECT_EQ(Run("set-tries " + six + " 2 6"), "ok");
}

TEST_F(ControlCommandsTest, FaultListShowsWhatWaitsAndFaultClearDropsIt) {
  EXPECT_EQ(Run("fault list"), "no faults\n");
  EXPECT_EQ(Run("fault corrupt-mac"), "ok");
  EXPECT_EQ(Run("fault delay 20"), "ok");
  EXPECT_EQ(Run("fault short"), "ok");
  EXPECT_EQ(Run("fault list"), "corrupt-mac\ndelay 20\nshort\n");
  EXPECT_EQ(Run("fault clear"), "ok");
  EXPECT_EQ(Run("fault list"), "no faults\n");
  // The full 42 bytes show that the cleared faults are gone from the queue as well as from the
  // listing.
  const Bytes list = Code(3);
  EXPECT_EQ(Service().HandleRequest(list.data(), list.size())->size(), 10u + 32u);
}

TEST_F(ControlCommandsTest, QuitAsksTheServiceToEnd) {
  // The command just sets a flag for the caller; the service still answers the next command.
  EXPECT_TRUE(sim::RunControlCommand(Service(), "quit").quit);
  EXPECT_FALSE(sim::RunControlCommand(Service(), "list").quit);
}
}  // namespace
