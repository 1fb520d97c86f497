// A scripted token behind the in-process transport: records every command
// APDU and answers each with the next queued card response (90 00 when none).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/host/host_transport.h"

namespace vel::test {
using Bytes = std::vector<std::uint8_t>;

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class ScriptedCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::SetTransport([this](const std::uint8_t* request, int length, std::uint8_t* reply,
                              unsigned* replyLength) {
      constexpr int kHead = 10;
      if (length < kHead || request[0] != 5) return false;
      commands_.emplace_back(request + kHead, request + length);
      Bytes response = {0x90, 0x00};
      if (!responses_.empty()) {
        response = responses_.front();
        responses_.pop_front();
      }
      std::memset(reply, 0, kHead);
      reply[6] = static_cast<std::uint8_t>(response.size());
      reply[7] = static_cast<std::uint8_t>(response.size() >> 8);
      std::memcpy(reply + kHead, response.data(), response.size());
      *replyLength = static_cast<unsigned>(kHead + response.size());
      return true;
    });
  }
  void TearDown() override { host::SetTransport(nullptr); }

  // The card's next answers, data followed by SW1 SW2.
  void Answer(Bytes response) { responses_.push_back(std::move(response)); }

  std::deque<Bytes> responses_;
  std::vector<Bytes> commands_;
};
}  // namespace vel::test
