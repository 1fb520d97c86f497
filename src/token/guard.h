// The exception firewall of the token layer's exports.
#pragma once

namespace vel {
// Runs body and returns its result; any exception becomes failure.
template <typename Body>
int GuardExport(int failure, Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}
}  // namespace vel
