// The module's end of the device pipe (win32 only): created and connected at
// module start, closed at module end. A request made while no service is on
// the pipe (it went away and the module made a fresh instance) waits for one,
// bounded as at load, and checks it as at load.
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
// Called, on the thread of the request that found it out, each time the
// device service is lost (gone, or no reply in time), before a fresh
// instance waits for the next one. The layers above forget what the old
// service's tokens gave them; the channel cannot call up into them itself.
void SetServiceLostHandler(void (*handler)());
}  // namespace vel
