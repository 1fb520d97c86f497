// One instance of the module's pipe, server side, as a module process has
// it: what the devsvc tests drive the service through.
#pragma once
#include <windows.h>

#include <optional>

#include "tests/host/simservice/wire_helpers.h"

namespace devsvctest {
using simtest::Bytes;

inline constexpr wchar_t kModulePipeName[] = L"\\\\.\\pipe\\velmon_device_message";
inline constexpr DWORD kPipeBufferSize = 2048;
inline constexpr ULONGLONG kConnectTimeoutMs = 10000;

class ModulePipe {
 public:
  ModulePipe()
      : pipe_(CreateNamedPipeW(kModulePipeName, PIPE_ACCESS_DUPLEX,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                               PIPE_UNLIMITED_INSTANCES, kPipeBufferSize, kPipeBufferSize, 0,
                               nullptr)) {}
  ~ModulePipe() {
    if (pipe_ != INVALID_HANDLE_VALUE) {
      DisconnectNamedPipe(pipe_);
      CloseHandle(pipe_);
    }
  }
  ModulePipe(const ModulePipe&) = delete;
  ModulePipe& operator=(const ModulePipe&) = delete;

  // Waits for the service to open this instance, polling without blocking
  // so that a service that never comes fails the test instead of hanging it.
  bool Connect() {
    if (pipe_ == INVALID_HANDLE_VALUE) return false;
    DWORD mode = PIPE_READMODE_MESSAGE | PIPE_NOWAIT;
    SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
    bool connected = false;
    const ULONGLONG deadline = GetTickCount64() + kConnectTimeoutMs;
    while (!connected && GetTickCount64() < deadline) {
      connected = ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
      if (!connected) Sleep(2);
    }
    mode = PIPE_READMODE_MESSAGE | PIPE_WAIT;
    SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
    return connected;
  }

  // One request out, one reply of at most 2048 bytes in; nothing when the
  // exchange failed.
  std::optional<Bytes> Transact(const Bytes& request) {
    DWORD written = 0;
    if (!WriteFile(pipe_, request.data(), static_cast<DWORD>(request.size()), &written, nullptr)) {
      return std::nullopt;
    }
    FlushFileBuffers(pipe_);
    Bytes reply(kPipeBufferSize);
    DWORD read = 0;
    if (!ReadFile(pipe_, reply.data(), kPipeBufferSize, &read, nullptr)) return std::nullopt;
    reply.resize(read);
    return reply;
  }

  HANDLE Handle() const { return pipe_; }

 private:
  HANDLE pipe_;
};

}  // namespace devsvctest
