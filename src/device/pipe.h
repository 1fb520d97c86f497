// The module's end of the device pipe (win32 only): created and connected at
// module start, closed at module end.
#pragma once

namespace vel {
bool CreateDevicePipe();
// Creates the pipe and waits, for a bounded time, for the device service.
bool ConnectDevicePipe();
bool CloseDevicePipe();
}  // namespace vel
