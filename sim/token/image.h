// The token image on disk: a versioned binary form of the token's memory with
// a magic and a checksum, written so that a crash leaves the old or the new file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/token/token_state.h"

namespace sim {
std::vector<std::uint8_t> SerialiseImage(const Persistent& memory);
// Nothing for a wrong magic or version, a bad checksum, a short or long file,
// or contents that no token could hold.
std::optional<Persistent> ParseImage(const std::vector<std::uint8_t>& bytes);

// Temporary file in the same folder, flushed to disk, renamed over the target.
bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> ReadImageFile(const std::string& path);
}  // namespace sim
