// The text commands that control a running device service: list, remove,
// insert, add, set-pin, set-tries, fault (and fault list, fault clear),
// trace-on, trace-off, trace, trace-clear, quit, help.
#pragma once
#include <string>

#include "sim/service/device_service.h"

namespace sim {
struct ControlAnswer {
  std::string text;  // "ok ...", "error: ...", or the listing asked for
  bool quit = false;
};

// One command line; a token is named by its device name or by its number.
// Never throws: a command that fails answers "error: ...".
ControlAnswer RunControlCommand(DeviceService& service, const std::string& command);
}  // namespace sim
