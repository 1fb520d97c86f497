// One token's image file, written outside the service's lock. A thread whose
// command changed the token hands over the new image and waits until an image
// at least that new is on disk; writes of one file never overlap, and images
// handed over while a write runs are coalesced into the next write.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim {
// Writes an image crash-safely; false when it failed.
using ImageWriter = std::function<bool(const std::string& path, const std::vector<std::uint8_t>&)>;

class ImageFile {
 public:
  ImageFile(std::string path, ImageWriter writer);

  // True once this generation or a later one is on disk; false when the
  // write that carried it failed (the image stays for the next attempt).
  bool Save(std::uint64_t generation, std::vector<std::uint8_t> image);
  // The file holds this generation already (the token was loaded from it).
  void MarkSaved(std::uint64_t generation);
  // The last write failed and no image is on its way.
  bool NeedsRetry() const;

 private:
  bool TryWrite(const std::vector<std::uint8_t>& image) const;

  const std::string path_;
  const ImageWriter writer_;
  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::optional<std::uint64_t> saved_;
  std::optional<std::uint64_t> pendingGeneration_;
  std::vector<std::uint8_t> pendingImage_;
  bool writing_ = false;
  bool failed_ = false;
};
}  // namespace sim
