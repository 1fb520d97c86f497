// Calling convention and basic types of the module's exported interface.
#pragma once
#include <cstdint>

#if defined(_WIN32)
#define VEL_WINAPI __stdcall
#else
#define VEL_WINAPI
#endif
// Every export is a plain C function with the WINAPI convention; the .def
// file gives it its undecorated name and ordinal.
#define VEL_API extern "C"

// 32-bit handle of an opened token, issued by the device service; 0 = none.
using DeviceHandle = std::uint32_t;
