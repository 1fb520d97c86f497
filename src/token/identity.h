// Token identity (the serial number under the fixed-key session), the flags
// file and the dynamic-code commands.
#pragma once
#include <cstdint>

#include "support/api.h"

// sn: at least 17 bytes; 16 hex characters, or 10 when they begin "000000".
VEL_API int VEL_WINAPI VelXe_GetSn(DeviceHandle handle, char* sn);
VEL_API int VEL_WINAPI GetSN(char* sn, int* length);
VEL_API int VEL_WINAPI Vel_IsDefaultPin(DeviceHandle handle);
VEL_API int VEL_WINAPI Vel_GetPinMaxTryTimes(DeviceHandle handle);
VEL_API int VEL_WINAPI Vel_IsOpenPage(DeviceHandle handle);
VEL_API int VEL_WINAPI Vel_ChangeOpenPageFlag(DeviceHandle handle, int value);
VEL_API int VEL_WINAPI Velxe_IsSupportDynamicCode(DeviceHandle handle);
VEL_API int VEL_WINAPI Velxe_InitDynamicCode(DeviceHandle handle, const std::uint8_t* data,
                                             int length);
VEL_API int VEL_WINAPI Velxe_RemoveDynamicCode(DeviceHandle handle);
