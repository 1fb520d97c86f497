// Chunked reads and writes of token files (128 bytes per command), plain,
// under a given session, or under a fresh fixed-key session.
#pragma once
#include <cstdint>

#include "card/sm.h"
#include "support/api.h"

namespace vel {
constexpr int kFileChunk = 128;

// Each returns a status word (0x9000 on success) or -1. A path, when given,
// is selected first with SelectPath.
int TokenReadFile(DeviceHandle handle, const std::uint8_t* path, int pathLength, int offset,
                  std::uint8_t* destination, int count);
int TokenReadFileSm(DeviceHandle handle, const std::uint8_t* path, int pathLength, int offset,
                    std::uint8_t* destination, int count, SmSession* session);
int TokenWriteFile(DeviceHandle handle, const std::uint8_t* path, int pathLength, int offset,
                   const std::uint8_t* source, int count, SmSession* session);
int TokenWriteFileAuth(DeviceHandle handle, const std::uint8_t* path, int pathLength, int offset,
                       const std::uint8_t* source, int count);

// Paths of the token's files.
inline constexpr std::uint8_t kPathApplication[] = {0x15, 0x01};
inline constexpr std::uint8_t kPathContainers[] = {0x15, 0x01, 0x11, 0x01};
inline constexpr std::uint8_t kPathPinCheck[] = {0x15, 0x01, 0x11, 0x02};
inline constexpr std::uint8_t kPathFlags[] = {0x15, 0x01, 0x1F, 0x01};
}  // namespace vel
