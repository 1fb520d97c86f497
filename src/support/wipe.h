// Clearing of secrets in a way the optimiser keeps.
#pragma once
#include <cstddef>

namespace vel {
inline void SecureWipe(void* buffer, std::size_t size) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(buffer);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
}
}  // namespace vel
