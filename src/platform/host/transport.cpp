/*
 * Passes each request to the function a test has bound and returns its verdict; with none bound,
 * the exchange fails.
 */
#include <mutex>

#include "platform/host/host_transport.h"
#include "platform/transport.h"

namespace vel {
namespace {
std::mutex transportMutex;
host::TransportFunction boundTransport;
}  // namespace

void host::SetTransport(TransportFunction transport) {
  std::lock_guard<std::mutex> hold(transportMutex);
  boundTransport = std::move(transport);
}

bool TransactDevicePipe(const std::uint8_t* request, int length, std::uint8_t* reply,
                        unsigned* replyLength) {
  // The copy is called outside the lock, so the bound function may itself call SetTransport.
  host::TransportFunction transport;
  {
    std::lock_guard<std::mutex> hold(transportMutex);
    transport = boundTransport;
  }
  return transport && transport(request, length, reply, replyLength);
}
}  // namespace vel
