// Test controls of the host system seam: a fixed clock.
#pragma once
#include <optional>

#include "platform/system.h"

namespace vel::host {
// While set, CurrentLocalTime returns this time; reset with nullopt.
void SetFixedLocalTime(std::optional<LocalTime> time);
}  // namespace vel::host
