// Runs one device service process (devsvc.exe) for a test: a fresh state
// folder, start, wait until its control pipe answers, control commands, and
// stop by its own process handle. The service lives in a job that ends it
// with the test process, so a test killed on its timeout leaves none behind.
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace vel::e2e {
struct DevsvcOptions {
  std::wstring executable;             // empty: devsvc.exe next to the running program
  int tokens = 1;                      // --tokens
  std::vector<std::wstring> arguments;  // further options, passed as they are
  unsigned readyTimeoutMs = 20000;
};

class DevsvcProcess {
 public:
  explicit DevsvcProcess(DevsvcOptions options = {});
  // Stops the process and removes the state folder.
  ~DevsvcProcess();
  DevsvcProcess(const DevsvcProcess&) = delete;
  DevsvcProcess& operator=(const DevsvcProcess&) = delete;

  // Starts the service (on a fresh state folder the first time) and waits
  // until its control pipe answers. False when it exits or does not answer
  // in time; the process is then stopped.
  bool Start();
  // Stops the service and starts it again on the same state folder.
  bool Restart();
  // TerminateProcess on the service's own handle, then waits for its end.
  void Stop();
  bool Running() const;

  // One control command ("list", "remove VEL USB Token 0", "fault short",
  // ...); the service's answer, or nothing when it did not answer.
  std::optional<std::string> Control(const std::string& command) const;

  const std::wstring& StateDirectory() const { return stateDirectory_; }
  const std::wstring& Executable() const { return executable_; }

 private:
  DevsvcOptions options_;
  std::wstring executable_;
  std::wstring stateDirectory_;
  PROCESS_INFORMATION process_{};
  // Kills the service when it closes, also when this test process is killed.
  HANDLE job_ = nullptr;
};

// The folder of the running program, ending in a backslash.
std::wstring ProgramDirectory();
}  // namespace vel::e2e
