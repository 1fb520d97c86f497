// Test controls of the host system seam: a fixed clock and a failing random.
#pragma once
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
}  // namespace vel::host
