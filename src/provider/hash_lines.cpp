#include "provider/hash_lines.h"

#include "provider/capi_values.h"
#include "provider/registry_lock.h"

namespace vel {
namespace {
constexpr std::uint16_t kLinesShown = 1;

void ClearLines(HashObject& hash) {
  hash.Transaction.reset();
  hash.TransactionFlag = 0;
  hash.LinesValue.clear();
}
}  // namespace

bool BeginHashing(HashObject& hash) {
  std::unique_ptr<TransactionInfo> old;
  RegistryLockHold hold;
  if (hash.Lines == HashLines::Shown || hash.Lines == HashLines::Unshowable) {
    hash.Lines = HashLines::Lost;
    old = std::move(hash.Transaction);
    ClearLines(hash);
  }
  return hash.Lines == HashLines::Fresh;
}

void EndFreshHashing(HashObject& hash, HashLines state, std::unique_ptr<TransactionInfo> lines,
                     std::vector<std::uint8_t> value) {
  if (state == HashLines::Shown && (lines == nullptr || lines->Count <= 0)) state = HashLines::Plain;
  RegistryLockHold hold;
  if (hash.Lines != HashLines::Fresh) return;
  hash.Lines = state;
  if (state != HashLines::Shown) return;
  hash.Transaction.swap(lines);
  hash.TransactionFlag = kLinesShown;
  hash.LinesValue = std::move(value);
}

void CopyLines(const HashObject& source, HashObject& copy) {
  auto lines = std::make_unique<TransactionInfo>();
  RegistryLockHold hold;
  copy.Lines = source.Lines;
  copy.TransactionFlag = source.TransactionFlag;
  copy.LinesValue = source.LinesValue;
  if (source.Transaction == nullptr) return;
  *lines = *source.Transaction;
  copy.Transaction = std::move(lines);
}

void DropLines(HashObject& hash) {
  std::unique_ptr<TransactionInfo> old;
  RegistryLockHold hold;
  old = std::move(hash.Transaction);
  ClearLines(hash);
}

std::uint32_t LinesForSignature(const HashObject& hash, const std::vector<std::uint8_t>& value,
                                std::unique_ptr<TransactionInfo>* lines) {
  lines->reset();
  auto copy = std::make_unique<TransactionInfo>();
  RegistryLockHold hold;
  switch (hash.Lines) {
    case HashLines::Fresh:
    case HashLines::Plain: return 0;
    case HashLines::Unshowable: return kNteBadData;
    case HashLines::Lost: return kNteBadHashState;
    case HashLines::Shown: break;
  }
  if (hash.Transaction == nullptr || value != hash.LinesValue) return kNteBadHashState;
  *copy = *hash.Transaction;
  *lines = std::move(copy);
  return 0;
}
}  // namespace vel
