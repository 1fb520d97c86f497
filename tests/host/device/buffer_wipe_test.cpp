// The device layer's request and reply buffers hold no PIN once an export has
// returned: a PIN change against the simulated token, with the buffers'
// places noted during each exchange and read right after the return.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/host_transport.h"
#include "platform/transport.h"
#include "tests/host/token/token_test.h"
#include "token/pin.h"

namespace vel::test {
namespace {
constexpr char kOldSoPin[] = "12345678";
constexpr char kNewSoPin[] = "87654321";
// A request buffer and its reply buffer, one after the other.
using Snapshot = std::array<std::uint8_t, 2 * kPipeBufferSize>;

class BufferWipeTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    host::SetTransport([this](const std::uint8_t* request, int length, std::uint8_t* reply,
                              unsigned* replyLength) {
      places_.emplace_back(request, reply);
      return Transport().Transact(request, length, reply, replyLength);
    });
  }

  // Where the request and reply buffers lay, exchange by exchange.
  std::vector<std::pair<const std::uint8_t*, const std::uint8_t*>> places_;
};

bool Holds(const Snapshot& bytes, const char* text) {
  const std::string needle(text);
  return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

TEST_F(BufferWipeTest, NoPinIsLeftInTheBuffersAfterAPinChange) {
  places_.reserve(64);
  std::vector<Snapshot> seen(64);
  ASSERT_EQ(Vel_ToKenChangeSo(handle_, kOldSoPin, 8, kNewSoPin, 8), 0);
  // Read before anything else runs on the stack that held the buffers: no
  // call in between, only the copy.
  const std::size_t count = std::min(places_.size(), seen.size());
  for (std::size_t i = 0; i < count; ++i) {
    const volatile std::uint8_t* request = places_[i].first;
    const volatile std::uint8_t* reply = places_[i].second;
    for (int b = 0; b < kPipeBufferSize; ++b) {
      seen[i][b] = request[b];
      seen[i][kPipeBufferSize + b] = reply[b];
    }
  }
  ASSERT_GT(count, 0u);
  // The change went out in the clear: the PINs were in the request.
  const std::vector<Bytes> requests = Transport().Requests();
  ASSERT_TRUE(std::any_of(requests.begin(), requests.end(), [](const Bytes& request) {
                            Snapshot bytes{};
                            std::copy_n(request.begin(),
                                        std::min<std::size_t>(request.size(), bytes.size()),
                                        bytes.begin());
                            return Holds(bytes, kNewSoPin);
                          }));
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_FALSE(Holds(seen[i], kOldSoPin)) << "exchange " << i;
    EXPECT_FALSE(Holds(seen[i], kNewSoPin)) << "exchange " << i;
  }
}
}  // namespace
}  // namespace vel::test
