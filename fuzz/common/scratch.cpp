#include "fuzz/common/scratch.h"

#include <unistd.h>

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
  return directory;
}
}  // namespace velfuzz
