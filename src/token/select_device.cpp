// Vel_SelectDev: lists the tokens, reads each serial, and lets the user choose
// through the device-selection seam when more than one token is inserted.
#include "token/select_device.h"

#include <cstring>
#include <vector>

#include "card/status.h"
#include "device/device.h"
#include "platform/transport.h"
#include "platform/ui.h"
#include "token/identity.h"
#include "token/no_ui.h"

namespace vel {
namespace {
static_assert(sizeof(DeviceChoice::DeviceName) == kDeviceNameSize);

// A device list travels in one pipe reply, so it never exceeds the pipe
// buffer; the buffer is that large so a list that grew between the two
// listing calls still fits.
constexpr int kListCapacity = kPipeBufferSize;

struct DeviceList {
  std::vector<char> bytes;  // names, each ended by a zero byte
  int length = 0;           // bytes of the list
  int count = 0;            // number of names
};

bool ReadDeviceList(DeviceList* list) {
  int length = 0;
  int count = 0;
  if (VelCSP_ListAllDev(nullptr, &length, &count) != 0) return false;
  list->bytes.assign(kListCapacity + 1, '\0');
  if (VelCSP_ListAllDev(list->bytes.data(), &length, &count) != 0) return false;
  list->length = length < 0 || length > kListCapacity ? 0 : length;
  list->count = count;
  return true;
}

// Copies the name at offset into a 256-byte field, at most 255 characters,
// and returns the offset of the next name.
int CopyName(const DeviceList& list, int offset, char* field) {
  const char* start = list.bytes.data() + offset;
  const int available = list.length - offset;
  const int nameLength = static_cast<int>(strnlen(start, available > 0 ? available : 0));
  const int copied = nameLength < kDeviceNameSize - 1 ? nameLength : kDeviceNameSize - 1;
  std::memcpy(field, start, copied);
  field[copied] = '\0';
  return offset + nameLength + 1;
}

void ReadSerial(DeviceChoice* choice) {
  DeviceHandle handle = 0;
  VelCSP_OpenDev(choice->DeviceName, static_cast<int>(std::strlen(choice->DeviceName)), &handle);
  if (VelXe_GetSn(handle, choice->SerialNumber) != kSwSuccess)
    std::memset(choice->SerialNumber, 0, sizeof choice->SerialNumber);
  VelCSP_CloseDev(handle);
}

std::vector<DeviceChoice> BuildChoices(const DeviceList& list) {
  std::vector<DeviceChoice> choices;
  for (int offset = 0, i = 0; i < list.count && offset < list.length; ++i) {
    DeviceChoice& choice = choices.emplace_back();
    offset = CopyName(list, offset, choice.DeviceName);
    ReadSerial(&choice);
  }
  return choices;
}

int SelectDevice(char* name, int* length) {
  DeviceList list;
  if (!ReadDeviceList(&list)) return -1;
  if (list.count <= 1) {
    char first[kDeviceNameSize];
    CopyName(list, 0, first);
    std::memcpy(name, first, kDeviceNameSize);
    if (length != nullptr) *length = static_cast<int>(std::strlen(first));
    return 0;
  }
  // Nothing is opened for a choice that cannot be asked.
  if (!MayShowUi(UiNeed::Answer)) return -1;
  const std::vector<DeviceChoice> choices = BuildChoices(list);
  int chosen = -1;
  if (ChooseDevice(ForegroundWindowRef(), choices.data(), static_cast<int>(choices.size()),
                   &chosen) == 1 &&
      chosen >= 0 && chosen < static_cast<int>(choices.size())) {
    std::memcpy(name, choices[chosen].DeviceName, kDeviceNameSize);
    if (length != nullptr) *length = static_cast<int>(std::strlen(name));
  }
  return 0;
}
}  // namespace
}  // namespace vel

VEL_API int VEL_WINAPI Vel_SelectDev(char* name, int* length) {
  if (name == nullptr) return -1;
  try {
    return vel::SelectDevice(name, length);
  } catch (...) {  // no memory for the list or the entries
    return -1;
  }
}
