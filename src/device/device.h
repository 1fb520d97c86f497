// The device requests on the pipe to the device service, and their exports.
// Results: the service's 16-bit result (0 success), 5 for a reply that is too
// short, 6 for a failed exchange.
#pragma once
#include <cstdint>

#include "support/api.h"

namespace vel {
constexpr int kDeviceShortReply = 5;
constexpr int kDeviceExchangeFailed = 6;

// Buffers the callers hand in, by request. A reply carrying more than these is
// refused with kDeviceExchangeFailed and nothing is copied.
constexpr int kApduResponseCapacity = 288;  // Vel_APDUDev: every card response fits
constexpr int kResetAnswerCapacity = 256;   // Vel_ResetDev: an answer-to-reset
constexpr int kDevInfoCapacity = 256;       // Vel_GetDevInfo: the device information
}  // namespace vel

VEL_API int VEL_WINAPI Vel_Initialize();
VEL_API int VEL_WINAPI Vel_Finalize();
// Without a list buffer: the list's length and count. With one, the list too
// when it fits the length that this thread's last size query announced, or,
// without such a query, the buffer's size passed in *listLength; a longer
// list gives kDeviceExchangeFailed and writes nothing.
VEL_API int VEL_WINAPI Vel_ListAllDev(char* list, int* listLength, int* count);
VEL_API int VEL_WINAPI Vel_OpenDev(const char* name, int nameLength, DeviceHandle* handle);
VEL_API int VEL_WINAPI Vel_APDUDev(DeviceHandle handle, const std::uint8_t* command, int length,
                                   std::uint8_t* response, int* responseLength);
VEL_API int VEL_WINAPI Vel_CloseDev(DeviceHandle handle);
VEL_API int VEL_WINAPI Vel_ResetDev(DeviceHandle handle, std::uint8_t* answer, int* answerLength);
VEL_API int VEL_WINAPI Vel_GetDevInfo(DeviceHandle handle, void* info);
VEL_API int VEL_WINAPI VelCSP_ListAllDev(char* list, int* listLength, int* count);
VEL_API int VEL_WINAPI VelCSP_OpenDev(const char* name, int nameLength, DeviceHandle* handle);
VEL_API int VEL_WINAPI VelCSP_CloseDev(DeviceHandle handle);
