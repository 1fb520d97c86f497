/*
 * Loads velcsp.dll from this program's own folder and gathers its exports as typed function
 * pointers, through which the first token can be opened. LoadModule must succeed before
 * OpenFirstToken, which calls list and open unchecked. The caller frees the library and closes the
 * device.
 */
#include "bench/wine/module_exports.h"

#include <cstring>

#include "bench/wine/bare_pipe.h"

namespace bench {
namespace {
template <typename Fn>
Fn Export(HMODULE module, const char* name) {
  // GetProcAddress gives null for a missing export, and the null passes through the casts. The
  // step through void (*)() avoids a warning about incompatible function types.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}
}  // namespace

Module LoadModule() {
  Module m;
  m.handle = LoadLibraryW((ProgramFolder() + L"velcsp.dll").c_str());
  if (m.handle == nullptr) return m;
  m.apdu = Export<ApduFn>(m.handle, "Vel_APDUDev");
  m.open = Export<OpenFn>(m.handle, "Vel_OpenDev");
  m.close = Export<CloseFn>(m.handle, "Vel_CloseDev");
  m.list = Export<ListFn>(m.handle, "Vel_ListAllDev");
  m.serial = Export<SerialFn>(m.handle, "GetSN");
  m.verifyUser = Export<VerifyFn>(m.handle, "Vel_ToKenVerifyUser");
  m.createContainer = Export<ContainerFn>(m.handle, "Vel_TokenCreateCon");
  m.findContainer = Export<ContainerFn>(m.handle, "Vel_TokenFindCon");
  m.generateKeyPair = Export<GenKeyFn>(m.handle, "TokenGenKeyPair");
  m.rsaPrivate = Export<RsaPrivateFn>(m.handle, "TokenRsaPrivate");
  m.deleteContainer = Export<DeleteContainerFn>(m.handle, "TokenDeleteCon");
  m.lock = Export<LockFn>(m.handle, "LockUKey");
  m.unlock = Export<LockFn>(m.handle, "UnlockUKey");
  return m;
}

std::optional<DeviceHandle> OpenFirstToken(const Module& m) {
  char names[512] = {};
  int length = sizeof names;
  int count = 0;
  DeviceHandle handle = 0;
  if (m.list(names, &length, &count) != 0 || count < 1) return std::nullopt;
  // strlen ends at the first null, so only the first listed name is opened.
  if (m.open(names, static_cast<int>(std::strlen(names)), &handle) != 0) return std::nullopt;
  return handle;
}
}  // namespace bench
