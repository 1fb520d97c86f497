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
  // Token i of a fresh folder gets serial serialBase + i (16 hex digits).
  std::uint64_t serialBase = 0x0000001234ABCDEFull;
  // Writes a token image crash-safely; empty: SimToken::WriteImageFile.
  std::function<bool(const std::string& path, const std::vector<std::uint8_t>& image)> writeImage;
};

// Results of the service besides 0 (success).
constexpr std::uint16_t kResultOk = 0;
constexpr std::uint16_t kResultBadRequest = 1;     // too short, unknown code, lengths off
constexpr std::uint16_t kResultUnknownDevice = 2;  // no such name or handle, or token removed
constexpr std::uint16_t kResultTooLong = 3;        // the reply would not fit the pipe buffer

// The device name of token i.
std::string TokenDeviceName(int index);

struct TokenStatus {
  std::string name;
  bool inserted;
  std::string serialHex;
};

enum class FaultKind {
  NoReply,      // the request gets no reply at all
  ShortReply,   // a reply one byte shorter than the module accepts
  WrongLength,  // a length field beyond the reply (R = 2039)
  CorruptMac,   // one bit of the token's response MAC flipped
  Garbled,      // every byte of the token's response inverted, status word included
  Oversized,    // the reply padded with zeros to twice the pipe's message limit
  Delay,        // the reply comes after delayMs
};
struct Fault {
  FaultKind kind;
  int delayMs = 0;
};

// One APDU as the trace keeps it. Secrets are masked (see trace.h): masked
// bytes read 0 here and are shown as "**".
struct TraceEntry {
  std::string device;
  std::vector<std::uint8_t> command;
  std::vector<std::uint8_t> response;
  std::size_t commandMaskBegin = 0, commandMaskEnd = 0;  // masked: [begin, end)
  std::size_t responseMaskEnd = 0;                       // masked: [0, end)
};

class DeviceService {
 public:
  // Opens (creates) the state folder, owner-only, and loads its images;
  // throws std::runtime_error for a damaged image or a folder it cannot make.
  explicit DeviceService(const ServiceOptions& options);
  ~DeviceService();
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  // One request message; the reply message, or nothing (an injected fault).
  // Safe to call from several connection threads at once. A request that
  // changes a token returns once the token's image is on disk; the image is
  // written outside the service's lock, so other requests go on meanwhile.
  std::optional<std::vector<std::uint8_t>> HandleRequest(const std::uint8_t* request,
                                                         std::size_t length);

  // Whether the state folder could be restricted to the current user.
  bool StateFolderPrivate() const;

  // Device names in list order (inserted tokens only).
  std::vector<std::string> DeviceNames() const;
  // Every token, removed ones included, in list order.
  std::vector<TokenStatus> Tokens() const;
  bool RemoveToken(const std::string& name);
  bool InsertToken(const std::string& name);
  // Adds a freshly personalised token under a new name; returns the name.
  std::string AddToken(const Personalisation& personalisation);
  // The same with default PINs and the next serial after the base.
  std::string AddToken();
  // Runs fn on the named token under the service's lock, then saves its image.
  bool WithToken(const std::string& name, const std::function<void(SimToken&)>& fn);

  // Faults apply to the next replies, one each, in order. A fault that needs
  // a field (a length for WrongLength, a response MAC for CorruptMac) waits
  // for the next reply that has it.
  void InjectFault(const Fault& fault);
  // The token that answers the count-th APDU from now (count >= 1) is removed
  // once that answer is out: the token pulled between two commands. A new
  // call replaces the pending one.
  void RemoveAfterApdus(int count);
  // The faults still waiting for their reply, first one first.
  std::vector<Fault> PendingFaults() const;
  void ClearFaults();
  // The trace records every APDU while enabled (off at start), its newest
  // entries within a bound.
  void SetTraceEnabled(bool enabled);
  std::vector<TraceEntry> Trace() const;
  // Entries the bound dropped since the last ClearTrace.
  std::size_t TraceDropped() const;
  void ClearTrace();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
}  // namespace sim
