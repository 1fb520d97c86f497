// Provider parameters: the fixed answers, the algorithm table and its two
// process-wide cursors, the container enumeration and the PINs.
#pragma once
#include <cstdint>

namespace vel {
constexpr int kAlgorithmCount = 11;

// 1 on the 9x family, 0 on NT 5.0 before service pack 4, 2 otherwise; from
// GetVersion's value and the extended version record's numbers.
int ClassifyPlatform(std::uint32_t version, std::uint32_t major, std::uint32_t minor,
                     std::uint32_t servicePackMajor);
int IsOldPlatformForAlgorithms();
}  // namespace vel
