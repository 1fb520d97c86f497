// The export that lets the user pick one of several inserted tokens by
// serial: the token layer lists the tokens and reads their serials, the
// selection dialog only shows the entries it is given.
#pragma once

#include "support/api.h"

namespace vel {
constexpr int kDeviceNameSize = 256;
}  // namespace vel

// name: 256 bytes, receives the chosen device name (terminated). length gets
// the name's length. 0 when a name was given or the user cancelled (the name
// then stays as the caller filled it), -1 when the device list cannot be read
// or several tokens would need a choice under a NoUiScope (token/no_ui.h).
VEL_API int VEL_WINAPI Vel_SelectDev(char* name, int* length);
