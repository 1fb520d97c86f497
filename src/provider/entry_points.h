// The provider's CryptoSPI entry points, exported under the maker prefix
// (stdcall, undecorated through the .def file).
#pragma once
#include <cstdint>

#include "provider/records.h"
#include "support/api.h"

// Contexts.
VEL_API int VEL_WINAPI Vel_CPAcquireContext(vel::ProviderHandle* provider, const char* container,
                                            std::uint32_t flags, const void* providerTable);
VEL_API int VEL_WINAPI Vel_CPReleaseContext(vel::ProviderHandle provider, std::uint32_t flags);

// Provider parameters.
VEL_API int VEL_WINAPI Vel_CPGetProvParam(vel::ProviderHandle provider, std::uint32_t parameter,
                                          std::uint8_t* data, std::uint32_t* length,
                                          std::uint32_t flags);
VEL_API int VEL_WINAPI Vel_CPSetProvParam(vel::ProviderHandle provider, std::uint32_t parameter,
                                          const std::uint8_t* data, std::uint32_t flags);

// ---- keys, hashes, signatures, encryption and random
