// Provider parameters: the fixed answers, the algorithm table and its two
// process-wide cursors, the container enumeration and the PINs.
#pragma once
#include <cstdint>

#include "support/api.h"

namespace vel {
constexpr int kAlgorithmCount = 11;

// 1 on the 9x family, 0 on NT 5.0 before service pack 4, 2 otherwise; from
// GetVersion's value and the extended version record's numbers.
int ClassifyPlatform(std::uint32_t version, std::uint32_t major, std::uint32_t minor,
                     std::uint32_t servicePackMajor);
int IsOldPlatformForAlgorithms();

// Verifies the zero-terminated PIN at data on the token: the security
// officer's for PP_ADMIN_PIN / KP_ADMIN_PIN (31), the user's otherwise (the
// token layer caches it then). 0 or NTE_FAIL.
std::uint32_t VerifyPin(DeviceHandle device, std::uint32_t parameter, const std::uint8_t* data);
}  // namespace vel
