// Writing a certificate into a container's certificate file, and deleting a
// whole container with its key and certificate files.
#pragma once
#include <cstdint>

#include "support/api.h"

// Writes the DER certificate into the file named by the path's last two bytes,
// creating the file (PIN-protected) when it does not exist. The size comes
// from the certificate's own header (30 82 / 30 81 forms): der must hold at
// least 4 bytes and then as many bytes as that header announces.
// 0, -1, or the non-zero result of a file creation or deletion.
VEL_API int VEL_WINAPI Vel_TokenWrtCert(DeviceHandle handle, const std::uint8_t* path,
                                        int pathLength, const std::uint8_t* der);
// Deletes the container's existing files (PIN-protected) and clears its name.
// 0, 2 when no container has the name, -1, or the non-zero result of a file
// deletion.
VEL_API int VEL_WINAPI TokenDeleteCon(DeviceHandle handle, const char* name);
