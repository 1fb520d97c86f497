// Coalesced, non-overlapping writes of one token image.
#include "sim/service/image_file.h"

#include <exception>
#include <utility>

namespace sim {
ImageFile::ImageFile(std::string path, ImageWriter writer)
    : path_(std::move(path)), writer_(std::move(writer)) {}

// A writer that throws (no memory, a path it cannot form) failed like one
// that returns false: the image stays for the next attempt and the writers
// waiting behind this one go on.
bool ImageFile::TryWrite(const std::vector<std::uint8_t>& image) const {
  try {
    return writer_(path_, image);
  } catch (const std::exception&) {
    return false;
  }
}

bool ImageFile::Save(std::uint64_t generation, std::vector<std::uint8_t> image) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!pendingGeneration_ || *pendingGeneration_ < generation) {
    pendingGeneration_ = generation;
    pendingImage_ = std::move(image);
  }
  bool attempted = false;
  for (;;) {
    if (saved_ && *saved_ >= generation) return true;
    if (writing_) {
      written_.wait(lock);
      continue;
    }
    // Every image taken after ours was handed over is at least as new, so
    // one failed attempt of our own is the end; so is nothing left to write.
    if (attempted || !pendingGeneration_) return false;
    const std::uint64_t writtenGeneration = *pendingGeneration_;
    std::vector<std::uint8_t> writtenImage = std::move(pendingImage_);
    pendingGeneration_.reset();
    writing_ = true;
    lock.unlock();
    const bool ok = TryWrite(writtenImage);
    lock.lock();
    writing_ = false;
    attempted = true;
    failed_ = !ok;
    if (ok) {
      if (!saved_ || *saved_ < writtenGeneration) saved_ = writtenGeneration;
    } else if (!pendingGeneration_) {
      pendingGeneration_ = writtenGeneration;
      pendingImage_ = std::move(writtenImage);
    }
    written_.notify_all();
  }
}

void ImageFile::MarkSaved(std::uint64_t generation) {
  std::lock_guard<std::mutex> hold(mutex_);
  saved_ = generation;
}

bool ImageFile::NeedsRetry() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return failed_ && !writing_;
}
}  // namespace sim
