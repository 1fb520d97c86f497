// Result codes the portable layers share with CryptoAPI and Win32. The values
// are those of the system headers, so both builds agree.
#pragma once
#include <cstdint>

namespace vel {
constexpr std::int32_t kNteNoMemory = static_cast<std::int32_t>(0x8009000E);  // NTE_NO_MEMORY
constexpr std::int32_t kNteFail = static_cast<std::int32_t>(0x80090020);      // NTE_FAIL
constexpr std::uint32_t kErrorBusy = 170;                                      // ERROR_BUSY
constexpr std::uint32_t kErrorNotOwner = 288;                                  // ERROR_NOT_OWNER
}  // namespace vel
