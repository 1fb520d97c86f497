// The device service's control pipe: one text command per message, one text
// answer, for tests and integrators.
#pragma once
#include <windows.h>

#include "sim/service/device_service.h"

namespace devsvc {
// The first instance of the control pipe; invalid when another device
// service already owns the name.
HANDLE CreateFirstControlInstance();
// Serves control clients for ever, starting with the first instance; a
// "quit" command ends the process after its answer.
[[noreturn]] void ServeControlPipe(sim::DeviceService& service, HANDLE firstInstance);
}  // namespace devsvc
