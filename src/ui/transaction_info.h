// The transaction lines shown in the PIN dialog: 64 lines of UTF-16 text of
// at most 255 characters, zero-terminated, then a 32-bit signed line count.
#pragma once
#include <cstdint>

struct TransactionInfo {
  char16_t Lines[64][256];
  std::int32_t Count;
};
static_assert(sizeof(TransactionInfo) == 32772, "TransactionInfo is 32772 bytes");
