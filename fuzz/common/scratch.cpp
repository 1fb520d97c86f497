/*
 * Makes a folder named after the process id the first time it is asked for, and registers its
 * removal at exit in that same call.
 */
#include "fuzz/common/scratch.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace velfuzz {
const std::string& ScratchDirectory() {
  static const std::string directory = [] {
    const std::filesystem::path shm("/dev/shm");
    std::error_code error;
    const std::filesystem::path base =
        std::filesystem::is_directory(shm, error) ? shm : std::filesystem::temp_directory_path();
    const std::filesystem::path folder = base / ("velfuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    return folder.string();
  }();
  // Gone with the process (a crash leaves it for whoever looks into it).
  static const bool removedAtExit = std::atexit([] {
    std::error_code ignored;
    // The handler is registered after the string is built, so it runs before the string is
    // destroyed and can still read it.
    std::filesystem::remove_all(ScratchDirectory(), ignored);
  }) == 0;
  (void)removedAtExit;
  return directory;
}
}  // namespace velfuzz
