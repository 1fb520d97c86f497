// Key containers in the container directory 1101: scan, create, find, and
// the module-wide enumeration cursor.
#include "token/containers.h"

#include <cstring>
#include <cwchar>

#include "card/apdu.h"
#include "card/status.h"
#include "platform/ui.h"
#include "support/errors.h"
#include "token/files.h"
#include "token/guard.h"
#include "token/no_ui.h"
#include "ui/messages.h"

namespace vel {
namespace {
constexpr int kSlotSize = static_cast<int>(sizeof(ContainerSlot));
// Four prefix bytes plus the two-byte file identifier.
constexpr int kPathSize = 6;
constexpr int kMessageSize = 256;

// Shared by every caller in the process, as the enumeration has always been.
int listCursor = 0;

// The first name byte alone marks a slot as taken; clearing the name, as DeleteContainer does,
// frees it while the identifiers stay in place.
bool SlotUsed(const ContainerSlot& slot) { return slot.Name[0] != 0; }

// The bound matters because a 64-character name has no terminator; the length then stops at 64
// instead of running past the slot.
int SlotNameLength(const ContainerSlot& slot) {
  return static_cast<int>(strnlen(slot.Name, kContainerNameSize));
}

// The caller's name is measured up to 65, one more than a slot can hold, so a longer name gives 65
// and never matches a slot that shares its first 64 characters.
bool SlotHasName(const ContainerSlot& slot, const char* name) {
  const int length = SlotNameLength(slot);
  return static_cast<int>(strnlen(name, kContainerNameSize + 1)) == length &&
         std::memcmp(slot.Name, name, length) == 0;
}

// The caller's buffer holds 65 bytes: the name and a terminator.
void CopySlotName(const ContainerSlot& slot, char* name) {
  const int length = SlotNameLength(slot);
  std::memcpy(name, slot.Name, length);
  name[length] = 0;
}

// Reads from the file already selected, so SelectContainers must come first. Slot i starts at i *
// 128; slot 7 is at offset 896.
int ReadSlot(DeviceHandle handle, int index, ContainerSlot* slot) {
  return TokenReadFile(handle, nullptr, 0, index * kSlotSize, reinterpret_cast<std::uint8_t*>(slot),
                       kSlotSize);
}

int SelectContainers(DeviceHandle handle) {
  return SelectPath(handle, kPathContainers, sizeof kPathContainers, nullptr);
}

// Slots 0-7 in order until match(slot) holds: 0 with slot and index, 2 when
// none does, -1 when the directory cannot be selected or a read fails.
template <typename Match>
int ScanSlots(DeviceHandle handle, ContainerSlot* slot, int* index, Match match) {
  if (SelectContainers(handle) != kSwSuccess) return kTokenFailed;
  for (int i = 0; i < kContainerSlots; ++i) {
    // Each read overwrites the caller's slot, so after a result of 2 it holds the last slot read,
    // not a match.
    if (ReadSlot(handle, i, slot) != kSwSuccess) return kTokenFailed;
    if (match(*slot)) {
      if (index != nullptr) *index = i;
      return kTokenOk;
    }
  }
  return kTokenNotFound;
}

// Only the first six path bytes and the length are written; the rest of Path and Marker keep what
// the caller had there.
void FillPath(const ContainerSlot& slot, const std::uint8_t* fileId, ContainerPath* path) {
  std::memcpy(path->Path, slot.Prefix, sizeof slot.Prefix);
  std::memcpy(path->Path + sizeof slot.Prefix, fileId, 2);
  path->Length = kPathSize;
}

void ShowContainersFull(WindowRef owner) {
  if (!MayShowUi(UiNeed::Notice)) return;
  // The lookup buffer is shared: the caption is copied before the text is looked up.
  wchar_t caption[kMessageSize];
  std::wcsncpy(caption, LoadUiText(kMsgPrompt), kMessageSize - 1);
  caption[kMessageSize - 1] = 0;
  ShowMessage(owner, caption, LoadUiText(kMsgContainersFull), MessageButtons::Ok,
              MessageIcon::None);
}

// Takes the first free slot and changes only its name. The prefix, file identifiers and key
// numbers read from the token are written back as they were, and they supply the paths in the
// record.
int CreateContainer(DeviceHandle handle, const char* name, ContainerRecord* record) {
  // Taken before the scan, so a full-directory notice belongs to the window that was in front when
  // the call began.
  const WindowRef owner = ForegroundWindowRef();
  ContainerSlot slot{};
  int index = 0;
  const int scan =
      ScanSlots(handle, &slot, &index, [](const ContainerSlot& s) { return !SlotUsed(s); });
  if (scan == kTokenFailed) return kTokenFailed;
  if (scan == kTokenNotFound) {
    ShowContainersFull(owner);
    return kNteNoMemory;
  }
  const int length = static_cast<int>(strnlen(name, kContainerNameSize + 1));
  // A name over 64 characters gets the same code as a full directory, but without the notice.
  if (length > kContainerNameSize) return kNteNoMemory;

  std::memcpy(slot.Name, name, length);
  // A 64-character name fills the field, and a terminator would land beyond the slot.
  if (length < kContainerNameSize) slot.Name[length] = 0;
  if (record != nullptr) FillContainerRecord(slot, record);
  // No path is passed: the scan left the container directory selected. The record is already
  // filled by now, so it says nothing about whether this write succeeded.
  const int status = TokenWriteFileAuth(handle, nullptr, 0, index * kSlotSize,
                                        reinterpret_cast<const std::uint8_t*>(&slot), kSlotSize);
  return status == kSwSuccess ? kTokenOk : kTokenFailed;
}

int FindContainer(DeviceHandle handle, const char* name, ContainerRecord* record) {
  ContainerSlot slot{};
  const int result = FindContainerSlot(handle, name, &slot, nullptr);
  if (result == kTokenOk && record != nullptr) FillContainerRecord(slot, record);
  return result;
}

// The next used slot from the cursor. With advance the cursor moves past it
// (and back to the start at the end of the list); without, it stays.
int ListContainer(DeviceHandle handle, int restart, bool advance, char* name,
                  ContainerRecord* record) {
  if (restart == 1) listCursor = 0;
  if (SelectContainers(handle) != kSwSuccess) return kTokenFailed;
  ContainerSlot slot{};
  int at = listCursor;
  do {
    // The directory has eight slots; a token that answers reads beyond it must still end the list.
    if (at >= kContainerSlots || ReadSlot(handle, at, &slot) != kSwSuccess) {
      if (advance) listCursor = 0;
      return kTokenEndOfList;
    }
    ++at;
  } while (!SlotUsed(slot));
  if (advance) listCursor = at;
  CopySlotName(slot, name);
  if (record != nullptr) FillContainerRecord(slot, record);
  return kTokenOk;
}
}  // namespace

// The SlotUsed test keeps an empty name from matching a free slot. If two slots carry the same
// name, the lower one is found. The index may be null when the caller needs only the slot.
int FindContainerSlot(DeviceHandle handle, const char* name, ContainerSlot* slot, int* index) {
  if (name == nullptr || slot == nullptr) return kTokenFailed;
  return ScanSlots(handle, slot, index,
                   [name](const ContainerSlot& s) { return SlotUsed(s) && SlotHasName(s, name); });
}

void FillContainerRecord(const ContainerSlot& slot, ContainerRecord* record) {
  FillPath(slot, slot.SignCertId, &record->SignCert);
  FillPath(slot, slot.SignPublicId, &record->SignPublic);
  FillPath(slot, slot.SignPrivateId, &record->SignPrivate);
  FillPath(slot, slot.ExchCertId, &record->ExchCert);
  FillPath(slot, slot.ExchPublicId, &record->ExchPublic);
  FillPath(slot, slot.ExchPrivateId, &record->ExchPrivate);
  record->SignKeyNumber = slot.SignKeyNumber;
  record->ExchKeyNumber = slot.ExchKeyNumber;
}

int TokenPeekContainer(DeviceHandle handle, int restart, char* name) {
  if (name == nullptr) return kTokenFailed;
  return ListContainer(handle, restart, false, name, nullptr);
}
}  // namespace vel

VEL_API int VEL_WINAPI Vel_TokenCreateCon(DeviceHandle handle, const char* name,
                                          ContainerRecord* record) {
  // Checked here because CreateContainer measures the name without testing it for null.
  if (name == nullptr) return vel::kTokenFailed;
  return vel::GuardExport(vel::kTokenFailed,
                          [&] { return vel::CreateContainer(handle, name, record); });
}

VEL_API int VEL_WINAPI Vel_TokenFindCon(DeviceHandle handle, const char* name,
                                        ContainerRecord* record) {
  // A null name is refused further down, in FindContainerSlot, before the directory is selected.
  return vel::GuardExport(vel::kTokenFailed,
                          [&] { return vel::FindContainer(handle, name, record); });
}

VEL_API int VEL_WINAPI Vel_TokenListContainer(DeviceHandle handle, int restart, char* name,
                                              ContainerRecord* record) {
  if (name == nullptr) return vel::kTokenFailed;
  return vel::GuardExport(vel::kTokenFailed,
                          [&] { return vel::ListContainer(handle, restart, true, name, record); });
}
