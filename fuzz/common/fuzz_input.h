// The fuzz input read front to back: single bytes, counted chunks and the
// rest. Reads past the end give zeros and empty chunks, so a harness never
// has to check lengths before it asks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velfuzz {
using Bytes = std::vector<std::uint8_t>;

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : at_(data), left_(size) {}

  bool Empty() const { return left_ == 0; }
  std::size_t Left() const { return left_; }

  std::uint8_t Byte() {
    if (left_ == 0) return 0;
    --left_;
    return *at_++;
  }
  // Little-endian, as on the pipe.
  std::uint16_t U16() {
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | Byte() << 8);
  }
  // At most count bytes.
  Bytes Take(std::size_t count) {
    const std::size_t n = count < left_ ? count : left_;
    Bytes bytes(at_, at_ + n);
    at_ += n;
    left_ -= n;
    return bytes;
  }
  // A length byte, then that many bytes.
  Bytes Chunk() { return Take(Byte()); }
  // A 16-bit length, then that many bytes.
  Bytes LongChunk() { return Take(U16()); }
  Bytes Rest() { return Take(left_); }
  std::string Text(std::size_t count) {
    const Bytes bytes = Take(count);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  const std::uint8_t* at_;
  std::size_t left_;
};
}  // namespace velfuzz
