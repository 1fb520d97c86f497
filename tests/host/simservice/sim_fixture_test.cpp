// The recording transport behind the device channel: scripted replies,
// failures, the pipe's size limit, and the record of every exchange.
#include <gtest/gtest.h>

#include "platform/transport.h"
#include "tests/host/common/sim_fixture.h"
#include "tests/host/simservice/wire_helpers.h"

namespace {
using namespace simtest;

class RecordingTransportTest : public vel::test::SimDeviceTest {
 protected:
  // Sends one request through the bound device channel. A failed exchange leaves the reply empty,
  // so bytes from an earlier call can't be mistaken for an answer.
  bool Transact(const Bytes& request, Bytes* reply) {
    std::uint8_t buffer[vel::kPipeBufferSize] = {};
    unsigned length = 0;
    const bool ok = vel::TransactDevicePipe(request.data(), static_cast<int>(request.size()),
                                            buffer, &length);
    reply->assign(buffer, buffer + (ok ? length : 0));
    return ok;
  }
};

TEST_F(RecordingTransportTest, ScriptedRepliesComeFirstThenTheService) {
  // Queued outcomes are used up in order, one for each exchange. Three are queued, so the fourth
  // request is the first to reach the service.
  Transport().QueueReply({0x07, 0x00});
  Transport().QueueFailure();
  Transport().QueueReply(Bytes(vel::kPipeBufferSize + 1, 0));
  Bytes reply;
  EXPECT_TRUE(Transact(Code(3), &reply));
  EXPECT_EQ(reply, Bytes({0x07, 0x00}));
  EXPECT_FALSE(Transact(Code(3), &reply));
  EXPECT_FALSE(Transact(Code(3), &reply));  // longer than the pipe buffer
  EXPECT_TRUE(Transact(Code(3), &reply));
  EXPECT_EQ(U32At(reply, 2 + 4 + 16), 1u);  // the service's one token

  const std::vector<vel::test::Exchange> exchanges = Transport().Exchanges();
  // Failed exchanges are recorded too, which keeps the indexes below in step with the calls above.
  ASSERT_EQ(exchanges.size(), 4u);
  EXPECT_EQ(exchanges[0].reply, Bytes({0x07, 0x00}));
  EXPECT_FALSE(exchanges[1].reply.has_value());
  EXPECT_EQ(exchanges[3].reply, reply);
  EXPECT_EQ(Transport().Requests(), std::vector<Bytes>(4, Code(3)));
}

TEST_F(RecordingTransportTest, TearDownLeavesNoChannelBound) {
  TearDown();
  Bytes reply;
  EXPECT_FALSE(Transact(Code(3), &reply));
  // The framework calls TearDown again after the test body, so the fixture is set up once more to
  // give that call something to take down.
  SetUp();
}
}  // namespace
