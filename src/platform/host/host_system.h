// Test controls of the host seams: a fixed clock, a failing random and the
// token lock's wait.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/system.h"

namespace vel::host {
// While set, CurrentLocalTime returns this time; reset with nullopt.
void SetFixedLocalTime(std::optional<LocalTime> time);
// While set, OsRandom fails for every draw of count bytes for which fails
// answers true; reset with an empty function.
void SetOsRandomFailure(std::function<bool(std::size_t count)> fails);
// How long LockUKey waits for the token lock: 20 seconds, as the named
// mutex does; tests shorten it.
inline constexpr std::chrono::milliseconds kTokenLockWaitLimit{20000};
void SetLockWaitLimit(std::chrono::milliseconds limit);
}  // namespace vel::host
