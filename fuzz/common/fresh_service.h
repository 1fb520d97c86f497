// A device service on a fresh state folder with one personalised token, as
// devsvc.exe starts on an empty folder.
#pragma once
#include <memory>

#include "sim/service/device_service.h"

namespace velfuzz {
std::unique_ptr<sim::DeviceService> FreshService();
}  // namespace velfuzz
