// The device requests against a scripted pipe: request bytes, reply length
// rules, and which outputs a reply may write.
#include "device/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_transport.h"
#include "platform/transport.h"

namespace {
using Bytes = std::vector<std::uint8_t>;
// Start values for outputs. One that is still there after a call shows that the call did not write
// that output.
constexpr int kUntouched = -7;
constexpr DeviceHandle kUntouchedHandle = 0xDEAD;
constexpr std::uint8_t kFill = 0xEE;

void PutU32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  // Low byte first: 0x01020304 becomes 04 03 02 01. The four bytes must already exist in the
  // vector.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A reply of the given size, result at 0 and optional 32-bit fields.
Bytes Reply(std::size_t size, int result,
            std::vector<std::pair<std::size_t, std::uint32_t>> fields = {}) {
  Bytes reply(size, 0);
  reply[0] = static_cast<std::uint8_t>(result);
  // A one-byte reply has room for the low byte of the result alone.
  if (size > 1) reply[1] = static_cast<std::uint8_t>(result >> 8);
  for (auto [at, value] : fields) PutU32(reply, at, value);
  return reply;
}

// A reply to codes 5, 7 and 8 with R and the data bytes (R may lie about them).
Bytes DataReply(int result, std::uint32_t declared, const Bytes& data) {
  // The head is 10 bytes: result at 0, a filler at 2 that should not turn up in any output, and
  // the declared length at 6. The declared length is independent of the data, so a test can
  // announce more than it sends.
  Bytes reply = Reply(10 + data.size(), result, {{2, 0x55555555}, {6, declared}});
  std::copy(data.begin(), data.end(), reply.begin() + 10);
  return reply;
}

// A list reply: names, each with its zero byte, then the count.
Bytes ListReply(int result, const std::string& names, std::uint32_t count) {
  // The result takes 2 bytes and the names' length 4, so the names start at 6 and the count
  // follows them. For "A\0B\0" the count lies at 10 and the reply has 14 bytes.
  Bytes reply =
      Reply(6 + names.size() + 4, result, {{2, static_cast<std::uint32_t>(names.size())}});
  std::copy(names.begin(), names.end(), reply.begin() + 6);
  PutU32(reply, 6 + names.size(), count);
  return reply;
}

// Plays the far end of the pipe: it records the request, then serves reply_ as often as asked.
// Without a reply_ the exchange fails, but the request is still on record, so a test can tell a
// failed exchange from a request that was never sent.
class DeviceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vel::host::SetTransport([this](const std::uint8_t* request, int length, std::uint8_t* reply,
                                   unsigned* replyLength) {
      requests_.emplace_back(request, request + length);
      if (!reply_) return false;
      // Copied without a size check, so reply_ must not exceed the pipe's buffer.
      std::copy(reply_->begin(), reply_->end(), reply);
      *replyLength = static_cast<unsigned>(reply_->size());
      return true;
    });
  }
  void TearDown() override { vel::host::SetTransport(nullptr); }

  std::optional<Bytes> reply_;
  std::vector<Bytes> requests_;
};

// What a request returned and what it wrote; kUntouched where it wrote nothing.
struct Outcome {
  int result;
  // Wide enough for lengths, handles and single bytes alike, so one type serves the different
  // requests.
  std::vector<long long> outputs;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "result " << outcome.result << ", outputs";
  for (long long value : outcome.outputs) *out << ' ' << value;
}

// As the callers list: a size query, then the fetch, both given the reply.
Outcome CallList() {
  static std::vector<char> list;
  list.assign(vel::kPipeBufferSize, static_cast<char>(kFill));
  int length = kUntouched, count = kUntouched;
  Vel_ListAllDev(nullptr, &length, &count);
  length = count = kUntouched;
  const int result = Vel_ListAllDev(list.data(), &length, &count);
  return {result, {length, count, static_cast<std::uint8_t>(list[0])}};
}

Outcome CallOpen() {
  DeviceHandle handle = kUntouchedHandle;
  const int result = Vel_OpenDev("tok", 3, &handle);
  return {result, {handle}};
}

Outcome CallClose() { return {Vel_CloseDev(9), {}}; }

Outcome CallApdu() {
  const std::uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  // Exactly the capacity a caller must provide. The first and last bytes are reported, so a copy
  // that stops short of a full buffer shows up.
  Bytes response(vel::kApduResponseCapacity, kFill);
  int length = kUntouched;
  const int result = Vel_APDUDev(9, command, sizeof command, response.data(), &length);
  return {result, {length, response.front(), response.back()}};
}

Outcome CallReset() {
  Bytes answer(vel::kResetAnswerCapacity, kFill);
  int length = kUntouched;
  const int result = Vel_ResetDev(9, answer.data(), &length);
  return {result, {length, answer.front(), answer.back()}};
}

Outcome CallInfo() {
  Bytes info(vel::kDevInfoCapacity, kFill);
  const int result = Vel_GetDevInfo(9, info.data());
  return {result, {info.front(), info.back()}};
}

// The function pointer lets one table drive different requests; expected must list the outputs in
// the order that function returns them.
struct ReplyCase {
  const char* name;
  Outcome (*call)();
  std::optional<Bytes> reply;  // none: the exchange fails
  Outcome expected;
};

// Short forms that keep the table's rows readable: an unwritten number, an unwritten handle and an
// unwritten buffer byte.
constexpr int U = kUntouched;
constexpr long long UH = kUntouchedHandle;
constexpr int F = kFill;

// The last byte differs from the others, so the table can tell that the copy reached the very end
// of the buffer.
const Bytes kApduData = [] {
  Bytes data(vel::kApduResponseCapacity, 0x11);
  data.back() = 0x22;
  return data;
}();

// The rows pin down three rules. A failed exchange or an unacceptable length gives 6, and a reply
// below the minimum gives 5: fewer than 3 bytes for list and open, 6 for close, 7 for the others.
// In both cases the outputs stay untouched. Otherwise the reply's own result is returned and
// outputs are written even when it is not zero. Fields that a short but accepted reply lacks read
// as zero, so a 3-byte open reply yields handle 0. Lengths are tried on both sides of their
// limits, such as 2037 and 2038 for the list.
const ReplyCase kReplyCases[] = {
    {"list_exchange_fails", CallList, std::nullopt, {6, {U, U, F}}},
    {"list_two_bytes_short", CallList, Reply(2, 0), {5, {U, U, F}}},
    {"list_three_bytes_accepted", CallList, Reply(3, 4), {4, {0, 0, F}}},
    {"list_names_and_count", CallList, ListReply(0, std::string("A\0B\0", 4), 2), {0, {4, 2, 'A'}}},
    {"list_written_with_nonzero_result",
     CallList,
     ListReply(3, std::string("A\0", 2), 1),
     {3, {2, 1, 'A'}}},
    {"list_length_2038_refused",
     CallList,
     Reply(vel::kPipeBufferSize, 0, {{2, 2038}}),
     {6, {U, U, F}}},
    {"list_length_2037_accepted",
     CallList,
     Reply(vel::kPipeBufferSize, 0, {{2, 2037}, {2043, 5}}),
     {0, {2037, 5, 0}}},
    {"list_length_negative_refused", CallList, Reply(10, 0, {{2, 0xFFFFFFFF}}), {6, {U, U, F}}},
    {"open_exchange_fails", CallOpen, std::nullopt, {6, {UH}}},
    {"open_two_bytes_short", CallOpen, Reply(2, 0), {5, {UH}}},
    {"open_three_bytes_handle_zero", CallOpen, Reply(3, 4), {4, {0}}},
    {"open_handle_written_with_nonzero_result",
     CallOpen,
     Reply(6, 2, {{2, 0x01020304}}),
     {2, {0x01020304}}},
    {"close_exchange_fails", CallClose, std::nullopt, {6, {}}},
    {"close_five_bytes_short", CallClose, Reply(5, 0), {5, {}}},
    {"close_six_bytes_result", CallClose, Reply(6, 3), {3, {}}},
    {"apdu_exchange_fails", CallApdu, std::nullopt, {6, {U, F, F}}},
    {"apdu_six_bytes_short", CallApdu, Reply(6, 0), {5, {U, F, F}}},
    {"apdu_seven_bytes_length_zero", CallApdu, Reply(7, 8), {8, {0, F, F}}},
    {"apdu_full_buffer_written_with_nonzero_result",
     CallApdu,
     DataReply(9, 288, kApduData),
     {9, {288, 0x11, 0x22}}},
    {"apdu_beyond_caller_buffer", CallApdu, DataReply(0, 289, Bytes(289, 0x11)), {6, {U, F, F}}},
    {"apdu_beyond_reply", CallApdu, DataReply(0, 2039, Bytes(2038, 0x11)), {6, {U, F, F}}},
    {"apdu_negative_length", CallApdu, DataReply(0, 0xFFFFFFFF, {}), {6, {U, F, F}}},
    {"reset_six_bytes_short", CallReset, Reply(6, 0), {5, {U, F, F}}},
    {"reset_seven_bytes_length_zero", CallReset, Reply(7, 0), {0, {0, F, F}}},
    {"reset_answer_fills_buffer",
     CallReset,
     DataReply(0, 256, Bytes(256, 0x3B)),
     {0, {256, 0x3B, 0x3B}}},
    {"reset_beyond_caller_buffer", CallReset, DataReply(0, 257, Bytes(257, 0x3B)), {6, {U, F, F}}},
    {"info_six_bytes_short", CallInfo, Reply(6, 0), {5, {F, F}}},
    {"info_seven_bytes_result", CallInfo, Reply(7, 1), {1, {F, F}}},
    {"info_fills_buffer", CallInfo, DataReply(0, 256, Bytes(256, 0x44)), {0, {0x44, 0x44}}},
    {"info_beyond_caller_buffer", CallInfo, DataReply(0, 257, Bytes(257, 0x44)), {6, {F, F}}},
};

// GoogleTest calls this to show the parameter; the name is enough to find the row.
void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class DeviceReplyTest : public DeviceChannelTest,
                        public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(DeviceReplyTest, ResultAndOutputs) {
  // Must be set before the call, since the transport reads reply_ during the exchange.
  reply_ = GetParam().reply;
  EXPECT_EQ(GetParam().call(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Replies, DeviceReplyTest, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceChannelTest, RequestsCarryCodeAndFields) {
  // Long enough to pass the minimum of every request, with result and lengths zero, so no call is
  // turned away for its reply.
  reply_ = Reply(vel::kPipeBufferSize, 0);
  const std::uint8_t command[] = {0x00, 0xA4, 0x00, 0x0C, 0x00};
  std::uint8_t buffer[vel::kApduResponseCapacity];
  int length = 0;
  DeviceHandle handle = 0;
  Vel_Initialize();
  Vel_Finalize();
  // Both outputs may share one variable here, as the test looks at the requests alone.
  Vel_ListAllDev(nullptr, &length, &length);
  Vel_OpenDev("tok1", 4, &handle);
  Vel_APDUDev(0x0A0B0C0D, command, sizeof command, buffer, &length);
  Vel_CloseDev(0x01020304);
  Vel_ResetDev(0x01020304, buffer, &length);
  Vel_GetDevInfo(0x01020304, buffer);
  // Each request starts with its code in two bytes. Open adds the name's length in four bytes and
  // then the name; the APDU adds the handle, the command's length and the command. Numbers go low
  // byte first, so handle 0x0A0B0C0D is sent as 0D 0C 0B 0A.
  const std::vector<Bytes> expected = {
      {1, 0},
      {2, 0},
      {3, 0},
      {4, 0, 4, 0, 0, 0, 't', 'o', 'k', '1'},
      {5, 0, 0x0D, 0x0C, 0x0B, 0x0A, 5, 0, 0, 0, 0x00, 0xA4, 0x00, 0x0C, 0x00},
      {6, 0, 4, 3, 2, 1},
      {7, 0, 4, 3, 2, 1},
      {8, 0, 4, 3, 2, 1},
  };
  // Comparing the whole list also fixes the order and rules out extra requests.
  EXPECT_EQ(requests_, expected);
}

TEST_F(DeviceChannelTest, ListWithoutBufferStillReportsLengthAndCount) {
  // The explicit length is needed because the names contain zero bytes. The 5 reported below
  // counts those zeros: 2 bytes for the first name and 3 for the second.
  reply_ = ListReply(0, std::string("A\0BB\0", 5), 2);
  int length = kUntouched, count = kUntouched;
  EXPECT_EQ(Vel_ListAllDev(nullptr, &length, &count), 0);
  EXPECT_EQ(length, 5);
  EXPECT_EQ(count, 2);
}

const std::string kOneToken("VEL USB Token 0\0", 16);
const std::string kThreeTokens = kOneToken + std::string("VEL USB Token 1\0VEL USB Token 2\0", 32);

// One caller of the list: its own thread, a buffer sized from its own size
// query plus the 10 bytes the callers add, on the heap so that an overrun is
// caught. Its steps run when a script of several callers reaches them.
class ListCaller {
 public:
  int Query() {
    int length = kUntouched, count = kUntouched;
    const int result = Vel_ListAllDev(nullptr, &length, &count);
    buffer_.assign(length > 0 ? length + 10 : 10, static_cast<char>(kFill));
    return result;
  }
  int Fetch() {
    int length = kUntouched, count = kUntouched;
    const int result = Vel_ListAllDev(buffer_.data(), &length, &count);
    fetched_ = result == 0 ? std::string(buffer_.data(), length) : "";
    untouched_ = std::count(buffer_.begin(), buffer_.end(), static_cast<char>(kFill)) ==
                 static_cast<std::ptrdiff_t>(buffer_.size());
    return result;
  }
  const std::string& Fetched() const { return fetched_; }
  bool BufferUntouched() const { return untouched_; }

 private:
  std::vector<char> buffer_;
  std::string fetched_;
  bool untouched_ = false;
};

struct ScriptStep {
  int caller;
  const std::string* list;  // the list the service holds for this step
  int (ListCaller::*call)();
  int expected;
};

// Runs the steps in order, each on its caller's own thread.
class ListScript : public DeviceChannelTest {
 protected:
  void Run(const std::vector<ScriptStep>& steps) {
    std::mutex mutex;
    std::condition_variable turn;
    std::size_t next = 0;
    std::vector<std::thread> threads;
    for (std::size_t caller = 0; caller < callers_.size(); ++caller) {
      threads.emplace_back([&, caller] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
          turn.wait(lock, [&] {
            return next == steps.size() || steps[next].caller == static_cast<int>(caller);
          });
          if (next == steps.size()) return;
          const ScriptStep& step = steps[next];
          reply_ = ListReply(0, *step.list, 1);
          EXPECT_EQ((callers_[caller].*step.call)(), step.expected) << "step " << next;
          ++next;
          turn.notify_all();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }

  std::array<ListCaller, 2> callers_;
};

// A size query of another thread between a caller's query and its fetch
// changes neither what the fetch may copy nor what it refuses.
TEST_F(ListScript, EachFetchIsBoundByItsOwnThreadsSizeQuery) {
  const auto query = &ListCaller::Query;
  const auto fetch = &ListCaller::Fetch;
  Run({
      {0, &kOneToken, query, 0},
      {1, &kThreeTokens, query, 0},
      {0, &kThreeTokens, fetch, vel::kDeviceExchangeFailed},  // grew past caller 0's buffer
      {1, &kThreeTokens, fetch, 0},
  });
  EXPECT_TRUE(callers_[0].BufferUntouched());
  EXPECT_EQ(callers_[1].Fetched(), kThreeTokens);

  Run({
      {1, &kThreeTokens, query, 0},
      {0, &kOneToken, query, 0},
      {1, &kThreeTokens, fetch, 0},  // its own, longer query holds
      {0, &kOneToken, fetch, 0},
  });
  EXPECT_EQ(callers_[1].Fetched(), kThreeTokens);
  EXPECT_EQ(callers_[0].Fetched(), kOneToken);
}

// Without a size query on its thread (or after the fetch that used it) a
// fetch is bound by the buffer's size the caller passes in. On a thread of
// its own, where no earlier test has queried.
TEST_F(DeviceChannelTest, FetchWithoutAQueryIsBoundByThePassedLength) {
  const struct {
    bool queried;  // a query for kOneToken came before
    int passed;
    const std::string* list;
    int result;
  } cases[] = {
      {false, 48, &kThreeTokens, 0},
      {false, 47, &kThreeTokens, vel::kDeviceExchangeFailed},
      {false, -1, &kOneToken, vel::kDeviceExchangeFailed},
      {true, 48, &kThreeTokens, vel::kDeviceExchangeFailed},  // the query's 16 hold, not 48
  };
  std::thread([&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.passed << (c.queried ? " queried" : ""));
      reply_ = ListReply(0, kOneToken, 1);
      int length = 0, count = 0;
      if (c.queried) {
        EXPECT_EQ(Vel_ListAllDev(nullptr, &length, &count), 0);
      }
      const int size = std::max(c.passed, 1);
      std::unique_ptr<char[]> list(new char[size]);
      std::fill_n(list.get(), size, static_cast<char>(kFill));
      reply_ = ListReply(0, *c.list, 3);
      length = c.passed;
      EXPECT_EQ(Vel_ListAllDev(list.get(), &length, &count), c.result);
      if (c.result == 0) {
        EXPECT_EQ(std::string(list.get(), length), *c.list);
      } else {
        EXPECT_EQ(length, c.passed);
      }
    }
    // One query serves one fetch: the next is bound by the length passed in.
    reply_ = ListReply(0, kThreeTokens, 3);
    int length = 0, count = 0;
    EXPECT_EQ(Vel_ListAllDev(nullptr, &length, &count), 0);
    std::vector<char> list(48);
    EXPECT_EQ(Vel_ListAllDev(list.data(), &length, &count), 0);
    std::unique_ptr<char[]> shorter(new char[16]);
    length = 16;
    EXPECT_EQ(Vel_ListAllDev(shorter.get(), &length, &count), vel::kDeviceExchangeFailed);
  }).join();
}

TEST_F(DeviceChannelTest, OversizedRequestsAreRefusedBeforeSending) {
  reply_ = Reply(vel::kPipeBufferSize, 0);
  const std::string name(vel::kPipeBufferSize, 'n');
  const Bytes command(vel::kPipeBufferSize, 0);
  Bytes response(vel::kApduResponseCapacity);
  DeviceHandle handle = 0;
  int length = 0;

  // Code and length take 6 bytes, so a name of 2043 makes a request of 2049, one too many.
  EXPECT_EQ(Vel_OpenDev(name.data(), vel::kPipeBufferSize - 5, &handle), 6);
  // The APDU head takes 10 bytes, so a command of 2039 also comes to 2049.
  EXPECT_EQ(Vel_APDUDev(1, command.data(), vel::kPipeBufferSize - 9, response.data(), &length), 6);
  EXPECT_EQ(Vel_OpenDev(name.data(), -1, &handle), 6);
  // The same result 6 would follow from a failed exchange; the empty record proves that nothing
  // was sent.
  EXPECT_TRUE(requests_.empty());

  // The largest requests fill the 2048-byte buffer exactly.
  EXPECT_EQ(Vel_OpenDev(name.data(), vel::kPipeBufferSize - 6, &handle), 0);
  // Here 6 + 2042 and 10 + 2038 both give 2048.
  EXPECT_EQ(Vel_APDUDev(1, command.data(), vel::kPipeBufferSize - 10, response.data(), &length), 0);
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0].size(), std::size_t(vel::kPipeBufferSize));
  EXPECT_EQ(requests_[1].size(), std::size_t(vel::kPipeBufferSize));
}

TEST_F(DeviceChannelTest, InitializeReportsOnlyTheExchange) {
  // An empty reply is still a successful exchange, unlike no reply at all. These two calls return
  // 1 for success and 0 for failure, the reverse of the other requests.
  reply_ = Bytes{};
  EXPECT_EQ(Vel_Initialize(), 1);
  EXPECT_EQ(Vel_Finalize(), 1);
  reply_.reset();
  EXPECT_EQ(Vel_Initialize(), 0);
  EXPECT_EQ(Vel_Finalize(), 0);
}

// The return value is 0 even when the exchange fails, so a caller has to test the handle. It
// starts at a nonzero value here, which shows that a failure really writes 0 and does not just
// leave it alone.
TEST_F(DeviceChannelTest, CspOpenReturnsZeroAndShowsTheOutcomeInTheHandle) {
  struct {
    std::optional<Bytes> reply;
    DeviceHandle handle;
  } cases[] = {
      {std::nullopt, 0},
      {Reply(2, 0), 0},
      {Reply(6, 4, {{2, 0}}), 0},
      {Reply(6, 0, {{2, 0x77}}), 0x77},
  };
  for (const auto& c : cases) {
    reply_ = c.reply;
    DeviceHandle handle = kUntouchedHandle;
    EXPECT_EQ(VelCSP_OpenDev("tok", 3, &handle), 0);
    EXPECT_EQ(handle, c.handle);
  }
}

TEST_F(DeviceChannelTest, TransportExceptionIsAFailedExchange) {
  // Replaces the fixture's transport for this test; TearDown clears whichever one is set.
  vel::host::SetTransport([](const std::uint8_t*, int, std::uint8_t*, unsigned*) -> bool {
    throw std::runtime_error("broken");
  });
  int length = kUntouched, count = kUntouched;
  // The exception must not reach the caller. It gives the same 6 and 0 as a transport that returns
  // false, with the outputs left alone.
  EXPECT_EQ(Vel_ListAllDev(nullptr, &length, &count), 6);
  EXPECT_EQ(Vel_Initialize(), 0);
  EXPECT_EQ(length, kUntouched);
}
}  // namespace
