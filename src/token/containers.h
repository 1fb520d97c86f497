// Key containers: the 128-byte slots of the container directory and their
// in-memory form. Results: 0 success, -1 a token command failed, 2 no such
// container, 3 end of the list, kNteNoMemory for a full directory.
#pragma once
#include <cstdint>

#include "support/api.h"

namespace vel {
constexpr int kContainerSlots = 8;
constexpr int kContainerNameSize = 64;
constexpr int kTokenOk = 0;
constexpr int kTokenFailed = -1;
constexpr int kTokenNotFound = 2;
constexpr int kTokenEndOfList = 3;
}  // namespace vel

struct ContainerSlot {
  std::uint8_t Prefix[4];
  std::uint8_t SignPublicId[2];
  std::uint8_t SignPrivateId[2];
  std::uint8_t SignCertId[2];
  std::uint8_t SignKeyNumber;
  std::uint8_t ExchPublicId[2];
  std::uint8_t ExchPrivateId[2];
  std::uint8_t ExchCertId[2];
  std::uint8_t ExchKeyNumber;
  std::uint8_t Unused[46];
  char Name[64];  // NUL-padded; 64 characters fill it without terminator
};
static_assert(sizeof(ContainerSlot) == 128, "a container slot is 128 bytes");

struct ContainerPath {
  std::uint8_t Path[128];  // the slot's prefix, then the file identifier
  std::int32_t Length;     // 6
  std::uint8_t Marker;
};

struct ContainerRecord {
  ContainerPath SignCert;
  ContainerPath SignPublic;
  ContainerPath SignPrivate;
  ContainerPath ExchCert;
  ContainerPath ExchPublic;
  ContainerPath ExchPrivate;
  std::uint8_t SignKeyNumber;
  std::uint8_t ExchKeyNumber;
};

namespace vel {
// Scans slots 0-7 for the first used slot with this name: 0 with the slot and
// its index, 2 when none, -1 on a failed read. Leaves 1101 selected.
int FindContainerSlot(DeviceHandle handle, const char* name, ContainerSlot* slot, int* index);
void FillContainerRecord(const ContainerSlot& slot, ContainerRecord* record);
// The name Vel_TokenListContainer would give next, the cursor left where it
// is (restart 1 moves it to the first slot first): 0, 3 at the end of the
// list, -1 when the directory cannot be selected. name holds 65 bytes.
int TokenPeekContainer(DeviceHandle handle, int restart, char* name);
}  // namespace vel

VEL_API int VEL_WINAPI Vel_TokenCreateCon(DeviceHandle handle, const char* name,
                                          ContainerRecord* record);
VEL_API int VEL_WINAPI Vel_TokenFindCon(DeviceHandle handle, const char* name,
                                        ContainerRecord* record);
VEL_API int VEL_WINAPI Vel_TokenListContainer(DeviceHandle handle, int restart, char* name,
                                              ContainerRecord* record);
