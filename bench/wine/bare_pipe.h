// The bare baseline of the device channel: a message-mode pipe whose server
// is this process and whose client is bench_pipe_echo.exe, a second Wine
// process that answers each request with a reply of a fixed size. The
// overlapped kind does each write and read as the module does: overlapped,
// waited for on an event with a deadline.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace bench {
class BarePipe {
 public:
  enum class Kind { kBlocking, kOverlapped };
  BarePipe(std::size_t requestSize, std::size_t replySize, Kind kind = Kind::kBlocking);
  ~BarePipe();
  BarePipe(const BarePipe&) = delete;
  BarePipe& operator=(const BarePipe&) = delete;

  bool Connected() const { return connected_; }
  // One request out, one reply in; false when the exchange fails.
  bool RoundTrip();

 private:
  // One overlapped write or read, completed or failed within the deadline.
  template <typename Start>
  bool Overlapped(Start start);

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;  // the overlapped kind's
  PROCESS_INFORMATION echo_{};
  bool connected_ = false;
  std::vector<char> request_;
  std::vector<char> reply_;
};

// The folder of this program, with a trailing backslash.
std::wstring ProgramFolder();
}  // namespace bench
