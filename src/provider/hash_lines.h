// The transaction lines of a hash and the value they are bound to. The lines
// belong to one transaction text hashed into a fresh hash and nothing else:
// whatever goes into the hash after it takes them away for good, and a
// signature is made under them only while the hash value is still the one
// taken right after the text. Changed and read under the registries' lock,
// so that a signature on one thread never shows lines another thread frees.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "provider/records.h"

namespace vel {
// Data (or a session key, or a set value) is about to go into the hash.
// True when the hash is fresh, so the data may give it lines. A hash that
// has lines, or unshowable text, loses them now, before the software
// provider has said whether it takes the data.
bool BeginHashing(HashObject& hash);
// The software provider took the data of a fresh hash: the hash is now
// Plain, Unshowable, or Shown with these lines bound to value (a text whose
// lines are all notes gives no lines, so a plain hash).
void EndFreshHashing(HashObject& hash, HashLines state, std::unique_ptr<TransactionInfo> lines,
                     std::vector<std::uint8_t> value);
// A duplicate carries its source's lines and their binding.
void CopyLines(const HashObject& source, HashObject& copy);
// The hash is destroyed: its lines go.
void DropLines(HashObject& hash);

// What a signature of the hash, whose value is now value, shows: 0 with the
// lines (null: the plain dialog); NTE_BAD_HASH_STATE when the hash lost its
// lines or its value is no longer the one they were bound to; NTE_BAD_DATA
// for transaction text that cannot be shown.
std::uint32_t LinesForSignature(const HashObject& hash, const std::vector<std::uint8_t>& value,
                                std::unique_ptr<TransactionInfo>* lines);
}  // namespace vel
