// The device service's core: the eight pipe requests answered from simulated
// tokens kept as images in a state folder, with controls to remove and insert
// tokens, set PINs, inject faults and read an APDU trace. The same core runs
// in devsvc.exe and in-process behind the host transport.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/token/sim_token.h"

namespace sim {
struct ServiceOptions {
  std::string stateDirectory;  // one image file per token; created when missing
  int tokenCount = 1;          // tokens personalised when the folder holds none
};

enum class FaultKind {
  NoReply,      // the request gets no reply at all
  ShortReply,   // a reply one byte shorter than the module accepts
  WrongLength,  // a length field beyond the reply (R = 2039)
  CorruptMac,   // one bit of the token's response MAC flipped
  Delay,        // the reply comes after delayMs
};
struct Fault {
  FaultKind kind;
  int delayMs = 0;
};

struct TraceEntry {
  std::string device;
  std::vector<std::uint8_t> command;
  std::vector<std::uint8_t> response;
};

class DeviceService {
 public:
  explicit DeviceService(const ServiceOptions& options);
  ~DeviceService();
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  // One request message; the reply message, or nothing (an injected fault).
  // Safe to call from several connection threads at once.
  std::optional<std::vector<std::uint8_t>> HandleRequest(const std::uint8_t* request,
                                                         std::size_t length);

  // Device names in list order (inserted tokens only).
  std::vector<std::string> DeviceNames() const;
  bool RemoveToken(const std::string& name);
  bool InsertToken(const std::string& name);
  // Adds a freshly personalised token under a new name; returns the name.
  std::string AddToken(const Personalisation& personalisation);
  // Runs fn on the named token under the service's lock and saves its image.
  bool WithToken(const std::string& name, const std::function<void(SimToken&)>& fn);

  // Faults apply to the next replies, one each, in order.
  void InjectFault(const Fault& fault);
  std::vector<TraceEntry> Trace() const;
  void ClearTrace();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
}  // namespace sim
