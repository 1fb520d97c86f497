// The recording transport and the simulated-token fixture base.
#include "tests/host/common/sim_fixture.h"

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/host/host_transport.h"
#include "platform/host/host_ui.h"
#include "platform/transport.h"

namespace vel::test {
namespace {
// A folder of our own under the system's temporary directory.
std::string MakeFreshDirectory() {
  std::random_device entropy;
  const auto base = std::filesystem::temp_directory_path();
  // create_directory returns false when the folder already exists, so a name in use leads to
  // another draw and a foreign folder is never adopted. Other errors throw, which ends the loop.
  for (;;) {
    const auto candidate = base / ("velsim-" + std::to_string(entropy()) + "-" +
                                   std::to_string(entropy()));
    if (std::filesystem::create_directory(candidate)) return candidate.string();
  }
}
// Requests and replies of an APDU exchange: a 10-byte head (the reply's
// data length at offset 6), then the command or the response.
constexpr std::size_t kApduHead = 10;
// Low byte first. The filter below rewrites the bytes at 6 and 7 and keeps 8 and 9 as they came,
// which suits responses under 65536 bytes.
constexpr std::size_t kReplyLengthAt = 6;
constexpr std::uint8_t kApduRequest = 5;

void FilterCardResponse(const RecordingTransport::ResponseFilter& filter, const Bytes& request,
                        Bytes& reply) {
  // Other request codes and messages without a full head pass through unedited.
  if (request.size() < kApduHead || request[0] != kApduRequest || reply.size() < kApduHead) return;
  const Bytes command(request.begin() + kApduHead, request.end());
  Bytes response(reply.begin() + kApduHead, reply.end());
  filter(command, response);
  // Cutting back to the head drops the old response, so the edited one may be shorter or longer. A
  // 300-byte response gives 0x2C at offset 6 and 0x01 at 7.
  reply.resize(kApduHead);
  reply[kReplyLengthAt] = static_cast<std::uint8_t>(response.size());
  reply[kReplyLengthAt + 1] = static_cast<std::uint8_t>(response.size() >> 8);
  reply.insert(reply.end(), response.begin(), response.end());
}
}  // namespace

RecordingTransport::RecordingTransport(sim::DeviceService* service) : service_(service) {}

void RecordingTransport::Bind() {
  // The lambda holds this object's address, so Unbind must run before the transport is destroyed.
  host::SetTransport([this](const std::uint8_t* request, int length, std::uint8_t* reply,
                            unsigned* replyLength) {
    return Transact(request, length, reply, replyLength);
  });
}

void RecordingTransport::Unbind() { host::SetTransport(nullptr); }

void RecordingTransport::SetService(sim::DeviceService* service) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Transact copies this pointer under the lock but uses it after release, so an exchange already
  // under way still calls the old service.
  service_ = service;
}

void RecordingTransport::QueueReply(Bytes reply) {
  std::lock_guard<std::mutex> hold(mutex_);
  scripted_.push_back(std::move(reply));
}

void RecordingTransport::QueueFailure() {
  std::lock_guard<std::mutex> hold(mutex_);
  // An empty entry stands for a failure and waits its turn among the queued replies.
  scripted_.push_back(std::nullopt);
}

void RecordingTransport::SetResponseFilter(ResponseFilter filter) {
  std::lock_guard<std::mutex> hold(mutex_);
  filter_ = std::move(filter);
}

std::vector<Exchange> RecordingTransport::Exchanges() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return exchanges_;
}

std::vector<Bytes> RecordingTransport::Requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<Bytes> requests;
  for (const Exchange& exchange : exchanges_) requests.push_back(exchange.request);
  return requests;
}

void RecordingTransport::Clear() {
  // Drops the script and the record; the service and the filter stay in place.
  std::lock_guard<std::mutex> hold(mutex_);
  scripted_.clear();
  exchanges_.clear();
}

bool RecordingTransport::Transact(const std::uint8_t* request, int length, std::uint8_t* reply,
                                  unsigned* replyLength) {
  // Such a call is refused before anything is recorded or taken from the script.
  if (request == nullptr || length < 0) return false;
  Exchange exchange{Bytes(request, request + length), std::nullopt};
  sim::DeviceService* service = nullptr;
  ResponseFilter filter;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!scripted_.empty()) {
      exchange.reply = std::move(scripted_.front());
      scripted_.pop_front();
      // Needed because a scripted failure also leaves the reply empty; without the flag it would
      // go on to the service.
      scripted = true;
    } else {
      service = service_;
      filter = filter_;
    }
  }
  // The service is called without our lock: it may take its time (delay faults).
  if (!scripted && service != nullptr) {
    exchange.reply = service->HandleRequest(request, static_cast<std::size_t>(length));
    // Scripted replies bypass the filter, and the record keeps the edited reply, not the service's
    // own.
    if (filter && exchange.reply) FilterCardResponse(filter, exchange.request, *exchange.reply);
  }
  // A reply longer than the pipe's buffer fails the read, as on the pipe.
  const bool delivered =
      exchange.reply && exchange.reply->size() <= static_cast<std::size_t>(kPipeBufferSize);
  if (delivered) {
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!exchange.reply->empty()) std::memcpy(reply, exchange.reply->data(), exchange.reply->size());
    *replyLength = static_cast<unsigned>(exchange.reply->size());
  }
  std::lock_guard<std::mutex> hold(mutex_);
  // Recorded after the service has answered, so with several threads the order is that of
  // completion. Failed and oversized replies are kept too.
  exchanges_.push_back(std::move(exchange));
  return delivered;
}

SimDeviceTest::SimDeviceTest(int tokenCount) : tokenCount_(tokenCount) {}

SimDeviceTest::~SimDeviceTest() = default;

void SimDeviceTest::SetUp() {
  stateDirectory_ = MakeFreshDirectory();
  StartService();
  // Bound after StartService, so the first request already finds a service.
  transport_.Bind();
  host::ResetUi();
}

void SimDeviceTest::TearDown() {
  // The order matters: requests are cut off first, then the raw service pointer is cleared, then
  // the service goes, and last the folder it worked on.
  RecordingTransport::Unbind();
  transport_.SetService(nullptr);
  service_.reset();
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the tear-down.
  std::filesystem::remove_all(stateDirectory_, ignored);
}

std::string SimDeviceTest::TokenName(int index) const {
  const std::vector<std::string> names = service_->DeviceNames();
  return index >= 0 && static_cast<std::size_t>(index) < names.size() ? names[index] : std::string();
}

void SimDeviceTest::RestartService() {
  // The transport holds a plain pointer, so it is cleared before the service is destroyed. Its
  // record, script and filter outlive the restart.
  transport_.SetService(nullptr);
  service_.reset();
  StartService();
}

void SimDeviceTest::StartService() {
  sim::ServiceOptions options;
  options.stateDirectory = stateDirectory_;
  options.tokenCount = tokenCount_;
  service_ = std::make_unique<sim::DeviceService>(options);
  service_->SetTraceEnabled(true);
  transport_.SetService(service_.get());
}
}  // namespace vel::test
