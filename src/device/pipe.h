// The module's end of the device pipe (win32 only): created and connected at
// module start, closed at module end.
#pragma once

namespace vel {
// Creates the pipe instance; the settings of the channel are read here.
bool CreateDevicePipe();
// Waits, for a bounded time, for a checked device service on the created
// pipe; closes the pipe when none comes.
bool AwaitDeviceService();
// CreateDevicePipe, then AwaitDeviceService.
bool ConnectDevicePipe();
bool CloseDevicePipe();
}  // namespace vel
