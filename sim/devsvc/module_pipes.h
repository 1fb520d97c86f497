// The client side of the module's device pipe: every instance a module
// process creates is opened and served on its own thread.
#pragma once
#include "sim/service/device_service.h"

namespace devsvc {
inline constexpr wchar_t kModulePipeName[] = L"\\\\.\\pipe\\velmon_device_message";

// Watches for new pipe instances for ever.
[[noreturn]] void ServeModulePipes(sim::DeviceService& service);
}  // namespace devsvc
