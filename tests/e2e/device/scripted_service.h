// A device service inside the test program: a thread that opens the module's
// pipe as its client, notes the pipe's security as a client sees it, then
// answers each request with the next scripted reply and records it.
#pragma once
#include <windows.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vel::e2e {
using Bytes = std::vector<std::uint8_t>;

// One entry of the pipe's DACL as a client reads it back.
struct AceView {
  BYTE type;  // ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE
  ACCESS_MASK mask;
  std::wstring sid;
  bool operator==(const AceView&) const = default;
};

inline void PrintTo(const AceView& ace, std::ostream* out) {
  *out << (ace.type == ACCESS_DENIED_ACE_TYPE ? "deny " : "allow ") << std::hex << ace.mask
       << std::dec << ' ';
  for (wchar_t c : ace.sid) *out << static_cast<char>(c);
}

struct PipeSecurityView {
  bool read = false;                    // GetSecurityInfo succeeded
  std::vector<AceView> dacl;            // allowed and denied entries, in order
  std::vector<std::wstring> labelSids;  // mandatory-label ACEs of the SACL
};

class ScriptedService {
 public:
  // Starts the client thread and returns once it runs, so that the module's
  // load (which holds the loader lock) never waits for the thread to start.
  explicit ScriptedService(std::vector<Bytes> replies);
  // Joins the thread, which ends when the module closes its end.
  ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  // Waits for the thread to end and reports what it saw.
  bool Connected();
  const PipeSecurityView& Security();
  const std::vector<Bytes>& Requests();

 private:
  static DWORD WINAPI Run(void* self);
  void Serve();
  void Join();

  std::vector<Bytes> replies_;
  std::vector<Bytes> requests_;
  PipeSecurityView security_;
  bool connected_ = false;
  HANDLE running_ = nullptr;
  HANDLE thread_ = nullptr;
};

// The process user's SID as text, as the module puts it in the pipe's DACL.
std::wstring ProcessUserSid();
}  // namespace vel::e2e
