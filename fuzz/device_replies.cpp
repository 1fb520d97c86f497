// The device exports, and Vel_SelectDev's walk over the device list,
// against arbitrary replies of the device service: each request is answered
// with the next reply of the input (a 16-bit length and the bytes; 0xFFFF
// makes the exchange fail, and a reply over the pipe's 2048 bytes fails as
// the pipe read would). Output buffers are sized as the callers size them,
// on the heap, so that any write past them is seen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/device.h"
#include "fuzz/common/fuzz_input.h"
#include "platform/host/host_transport.h"
#include "platform/host/host_ui.h"
#include "platform/transport.h"
#include "token/select_device.h"

namespace {
constexpr std::uint16_t kFailExchange = 0xFFFF;
// The slack the module's own callers add to the announced list length.
constexpr int kListSlack = 10;
constexpr char kName[] = "VEL USB Token 0";

std::unique_ptr<std::uint8_t[]> Buffer(int size) {
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size > 0 ? size : 1]());
}

// Query, then list into a buffer of the announced length plus the slack.
void ListDevices(bool cspName) {
  auto list = cspName ? VelCSP_ListAllDev : Vel_ListAllDev;
  int length = 0;
  int count = 0;
  if (list(nullptr, &length, &count) != 0 || length < 0) return;
  auto buffer = Buffer(length + kListSlack);
  list(reinterpret_cast<char*>(buffer.get()), &length, &count);
}

void SendApdu() {
  const std::uint8_t command[] = {0x00, 0x84, 0x00, 0x00, 0x10};
  auto response = Buffer(vel::kApduResponseCapacity);
  int length = 0;
  Vel_APDUDev(1, command, sizeof command, response.get(), &length);
}

void ResetDevice() {
  auto answer = Buffer(vel::kResetAnswerCapacity);
  int length = 0;
  Vel_ResetDev(1, answer.get(), &length);
}

void DeviceInfo() {
  auto info = Buffer(vel::kDevInfoCapacity);
  Vel_GetDevInfo(1, info.get());
}

// The user picks the second token; the name must come back terminated.
void SelectDevice() {
  vel::host::ResetUi();
  vel::host::Ui().deviceChoices.push_back(1);
  auto name = Buffer(vel::kDeviceNameSize);
  int length = -1;
  if (Vel_SelectDev(reinterpret_cast<char*>(name.get()), &length) != 0 || length < 0) return;
  if (length >= vel::kDeviceNameSize || name[length] != 0) {
    std::fprintf(stderr, "chosen device name of %d bytes, not terminated there\n", length);
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velfuzz::FuzzInput input(data, size);
  const std::uint8_t script = input.Byte();
  vel::host::SetTransport([&input](const std::uint8_t*, int, std::uint8_t* reply,
                                   unsigned* replyLength) {
    const std::uint16_t length = input.U16();
    if (length == kFailExchange || input.Empty()) return false;
    const velfuzz::Bytes bytes = input.Take(length);
    if (bytes.size() > static_cast<std::size_t>(vel::kPipeBufferSize)) return false;
    if (!bytes.empty()) std::memcpy(reply, bytes.data(), bytes.size());
    *replyLength = static_cast<unsigned>(bytes.size());
    return true;
  });
  // The script byte orders the exports; each runs once, the selection last.
  for (int step = 0; step < 8; ++step) {
    DeviceHandle handle = 0;
    switch ((script + step) % 8) {
      case 0: ListDevices(step % 2 == 0); break;
      case 1: Vel_OpenDev(kName, sizeof kName - 1, &handle); break;
      case 2: VelCSP_OpenDev(kName, sizeof kName - 1, &handle); break;
      case 3: SendApdu(); break;
      case 4: Vel_CloseDev(1); VelCSP_CloseDev(1); break;
      case 5: ResetDevice(); break;
      case 6: DeviceInfo(); break;
      default: Vel_Initialize(); Vel_Finalize(); break;
    }
  }
  SelectDevice();
  vel::host::SetTransport(nullptr);
  return 0;
}
