/*
 * Wipes the service folder under the scratch directory before building a one-token device service
 * on it, so no state carries over from an earlier call.
 */
#include "fuzz/common/fresh_service.h"

#include <filesystem>

#include "fuzz/common/scratch.h"

namespace velfuzz {
std::unique_ptr<sim::DeviceService> FreshService() {
  const std::filesystem::path folder = std::filesystem::path(ScratchDirectory()) / "service";
  std::filesystem::remove_all(folder);
  sim::ServiceOptions options;
  options.stateDirectory = folder.string();
  options.tokenCount = 1;
  return std::make_unique<sim::DeviceService>(options);
}
}  // namespace velfuzz
