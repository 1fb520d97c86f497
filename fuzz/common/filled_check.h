// The oracle of the pattern-initialised build: with every automatic variable
// starting as 0xAA bytes, an output that holds a run of them, where nothing
// the token delivered did, was filled from memory the module never wrote,
// such as a record whose read came back short. In the plain fuzz build the
// check is off (uninitialised bytes there are whatever the stack held).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/common/replay_token.h"

namespace velfuzz {
#if defined(VEL_FUZZ_PATTERN)
constexpr bool kPatternBuild = true;
#else
constexpr bool kPatternBuild = false;
#endif
constexpr std::uint8_t kAutoInitPattern = 0xAA;
// Shorter runs occur in random challenges and keys; this long a run does not.
constexpr std::size_t kPatternRun = 8;

inline void CheckFilledByToken(const ReplayToken& replay, const void* output, std::size_t size,
                               const char* what) {
  if (!kPatternBuild || replay.DeliveredRun(kAutoInitPattern, 2)) return;
  const auto* bytes = static_cast<const std::uint8_t*>(output);
  std::size_t run = 0;
  for (std::size_t i = 0; i < size; ++i) {
    run = bytes[i] == kAutoInitPattern ? run + 1 : 0;
    if (run == kPatternRun) {
      std::fprintf(stderr, "%s holds bytes the token never delivered (offset %zu)\n", what,
                   i + 1 - kPatternRun);
      std::abort();
    }
  }
}
}  // namespace velfuzz
