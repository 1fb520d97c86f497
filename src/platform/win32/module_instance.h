// The instance handle of the module that holds this code (the DLL, or a test
// program that links the module's objects), so that resources are loaded from
// the module itself and never from the host executable.
#pragma once
#include <windows.h>

namespace vel {
HINSTANCE ModuleInstance();
}  // namespace vel
