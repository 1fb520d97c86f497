// The client side of the device service's control pipe: one text command
// out, one text answer back.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace devsvc {
// Message mode, same user only, no remote clients.
inline constexpr wchar_t kControlPipeName[] = L"\\\\.\\pipe\\velsim_device_control";
// Commands and answers (a long trace) are cut at this size.
inline constexpr std::size_t kControlMessageLimit = 1 << 20;

// Sends one command to the running service and returns its answer; nothing
// when no service answered within timeoutMs or the exchange broke.
std::optional<std::string> SendControlCommand(const std::string& command, unsigned timeoutMs);
}  // namespace devsvc
