// Test helpers for the layers above the device channel: a fixture that puts
// simulated tokens behind the in-process transport, and a transport that
// records every exchange and can serve scripted replies instead.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/service/device_service.h"

namespace vel::test {
using Bytes = std::vector<std::uint8_t>;

// One request and what came back; no reply means the exchange failed.
struct Exchange {
  Bytes request;
  std::optional<Bytes> reply;
};

// Sits behind vel::host::SetTransport. Scripted replies are served first, in
// order; once they are used up, requests go to the service (when one is
// given) or fail. Every exchange is kept. Safe across threads.
class RecordingTransport {
 public:
  explicit RecordingTransport(sim::DeviceService* service = nullptr);

  // Binds this transport as the process's device channel; Unbind clears it.
  void Bind();
  static void Unbind();

  void SetService(sim::DeviceService* service);
  // The next exchange answers exactly these bytes (more than the pipe's
  // 2048 bytes fail, as the pipe read would).
  void QueueReply(Bytes reply);
  // The next exchange fails as a broken pipe would.
  void QueueFailure();

  // Edits the card response (data, then SW1 SW2) of every APDU the service
  // answers, as a channel between module and token could; the filter sees
  // the command APDU. An empty filter ends the editing.
  using ResponseFilter = std::function<void(const Bytes& command, Bytes& response)>;
  void SetResponseFilter(ResponseFilter filter);

  std::vector<Exchange> Exchanges() const;
  // The requests alone, in order.
  std::vector<Bytes> Requests() const;
  void Clear();

  bool Transact(const std::uint8_t* request, int length, std::uint8_t* reply,
                unsigned* replyLength);

 private:
  mutable std::mutex mutex_;
  sim::DeviceService* service_;
  std::deque<std::optional<Bytes>> scripted_;
  ResponseFilter filter_;
  std::vector<Exchange> exchanges_;
};

// Fixture base: a fresh state folder with tokenCount personalised tokens, a
// DeviceService on it behind a RecordingTransport bound as the device
// channel, and a fresh scripted UI. Tear-down unbinds and removes the folder.
// Derived fixtures pick the token count in their constructor.
class SimDeviceTest : public ::testing::Test {
 protected:
  explicit SimDeviceTest(int tokenCount = 1);
  ~SimDeviceTest() override;

  void SetUp() override;
  void TearDown() override;

  sim::DeviceService& Service() { return *service_; }
  RecordingTransport& Transport() { return transport_; }
  const std::string& StateDirectory() const { return stateDirectory_; }
  // The name of token i in list order ("VEL USB Token i" for fresh folders).
  std::string TokenName(int index) const;
  // Drops the service and starts a new one on the same folder, as a service
  // restart does; every handle issued before is gone.
  void RestartService();

 private:
  void StartService();

  int tokenCount_;
  std::string stateDirectory_;
  std::unique_ptr<sim::DeviceService> service_;
  RecordingTransport transport_;
};
}  // namespace vel::test
