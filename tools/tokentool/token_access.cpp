// The token lock, the device list, opening a token and finding a container.
#include "tools/tokentool/token_access.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "card/status.h"
#include "platform/transport.h"

namespace tokentool {
namespace {
// The list of a pipe reply never exceeds the pipe buffer; the rest stays zero.
constexpr int kListCapacity = vel::kPipeBufferSize + 10;
constexpr int kSerialCapacity = 32;
}  // namespace

TokenLock::TokenLock(const ModuleApi& api) : api_(api), held_(api.LockUKey() == 1) {
  if (!held_) std::fprintf(stderr, "tokentool: the token is busy (lock not obtained)\n");
}

TokenLock::~TokenLock() {
  if (held_) api_.UnlockUKey();
}

bool ListDevices(const ModuleApi& api, std::vector<std::string>* names) {
  names->clear();
  int length = 0;
  int count = 0;
  if (api.VelCSP_ListAllDev(nullptr, &length, &count) != 0) {
    std::fprintf(stderr, "tokentool: the device service did not list the tokens\n");
    return false;
  }
  if (count <= 0) return true;
  std::unique_ptr<char[]> list(new char[kListCapacity]());
  if (api.VelCSP_ListAllDev(list.get(), &length, &count) != 0) {
    std::fprintf(stderr, "tokentool: the device service did not list the tokens\n");
    return false;
  }
  if (length < 0 || length > kListCapacity - 1) length = kListCapacity - 1;
  const char* at = list.get();
  const char* end = list.get() + length;
  for (int i = 0; i < count && at < end; ++i) {
    const std::size_t nameLength = strnlen(at, end - at);
    names->emplace_back(at, nameLength);
    at += nameLength + 1;
  }
  return true;
}

OpenToken::OpenToken(const ModuleApi& api, const std::string& device) : api_(api) {
  if (!device.empty()) {
    Open(device);
    return;
  }
  std::vector<std::string> names;
  if (!ListDevices(api, &names)) return;
  if (names.empty()) {
    std::fprintf(stderr, "tokentool: no token is inserted\n");
    return;
  }
  Open(names.front());
}

bool OpenToken::Open(const std::string& name) {
  name_ = name;
  api_.VelCSP_OpenDev(name.c_str(), static_cast<int>(name.size()), &handle_);
  if (handle_ == 0) std::fprintf(stderr, "tokentool: cannot open the token \"%s\"\n", name.c_str());
  return handle_ != 0;
}

OpenToken::~OpenToken() {
  if (handle_ != 0) api_.VelCSP_CloseDev(handle_);
}

std::string ReadSerial(const ModuleApi& api, DeviceHandle handle) {
  char serial[kSerialCapacity] = {};
  if (api.VelXe_GetSn(handle, serial) != vel::kSwSuccess) return std::string();
  return std::string(serial, strnlen(serial, sizeof serial));
}

LockedToken::LockedToken(const ModuleApi& api, const std::string& device) : lock_(api) {
  if (lock_.Held()) token_.emplace(api, device);
}

bool FindContainer(const ModuleApi& api, DeviceHandle handle, const std::string& name,
                   ContainerRecord* record) {
  if (!HasExport(api.Vel_TokenFindCon, "Vel_TokenFindCon")) return false;
  const int result = api.Vel_TokenFindCon(handle, name.c_str(), record);
  if (result == vel::kTokenOk) return true;
  if (result == vel::kTokenNotFound)
    std::fprintf(stderr, "tokentool: the token has no container \"%s\"\n", name.c_str());
  else
    std::fprintf(stderr, "tokentool: the container directory cannot be read\n");
  return false;
}

KeyPairPaths ChoosePair(const ContainerRecord& record, bool exchange) {
  if (exchange)
    return {&record.ExchCert, &record.ExchPublic, &record.ExchPrivate, record.ExchKeyNumber};
  return {&record.SignCert, &record.SignPublic, &record.SignPrivate, record.SignKeyNumber};
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0F]);
  }
  return text;
}
}  // namespace tokentool
