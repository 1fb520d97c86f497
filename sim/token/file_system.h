// The token's ISO 7816-4 file system: lookups and the SELECT, READ BINARY,
// UPDATE BINARY, CREATE FILE and DELETE FILE commands. A read at or beyond the
// end answers 6B00; one that runs past the end answers the bytes up to the end
// with 6282. A write that does not fit answers 6Cxx, xx the bytes that would
// fit from its offset. A created file becomes the current file.
#pragma once
#include <cstdint>

#include "sim/token/command.h"
#include "sim/token/token_state.h"

namespace sim {
// Room for the content of all elementary files together.
constexpr std::size_t kMemoryCapacity = 64 * 1024;

const FileNode* FindFile(const TokenState& state, std::uint16_t directory, std::uint16_t id);
FileNode* FindFile(TokenState& state, std::uint16_t directory, std::uint16_t id);

// Whether a command under the given session (0: plain) satisfies a rule.
bool AccessGranted(Access rule, int sessionKeyReference);

Reply SelectFile(TokenState& state, const Command& command);
Reply ReadBinary(TokenState& state, const Command& command);
Reply UpdateBinary(TokenState& state, const Command& command);
Reply CreateFile(TokenState& state, const Command& command);
Reply DeleteFile(TokenState& state, const Command& command);
}  // namespace sim
