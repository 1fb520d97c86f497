// The module's exports that the benchmark programs call, looked up in
// velcsp.dll beside the running program.
#pragma once
#include <windows.h>

#include <cstdint>
#include <optional>

#include "device/device.h"
#include "token/containers.h"

namespace bench {
using ApduFn = int(WINAPI*)(DeviceHandle, const std::uint8_t*, int, std::uint8_t*, int*);
using ListFn = int(WINAPI*)(char*, int*, int*);
using OpenFn = int(WINAPI*)(const char*, int, DeviceHandle*);
using CloseFn = int(WINAPI*)(DeviceHandle);
using SerialFn = int(WINAPI*)(char*, int*);
using VerifyFn = int(WINAPI*)(DeviceHandle, const char*, int);
using ContainerFn = int(WINAPI*)(DeviceHandle, const char*, ContainerRecord*);
using GenKeyFn = int(WINAPI*)(DeviceHandle, const std::uint8_t*, int, const std::uint8_t*, int,
                              std::uint32_t);
using DeleteContainerFn = int(WINAPI*)(DeviceHandle, const char*);
using LockFn = int(WINAPI*)();
using RsaPrivateFn = int(WINAPI*)(DeviceHandle, const std::uint8_t*, int, int, const std::uint8_t*,
                                  int, std::uint8_t*, int*, const void*, std::uint16_t);

// The container that the device rows create and give a signature key.
constexpr char kBenchContainer[] = "velbench";
constexpr char kUserPin[] = "123456";

struct Module {
  HMODULE handle = nullptr;
  ApduFn apdu = nullptr;
  OpenFn open = nullptr;
  CloseFn close = nullptr;
  ListFn list = nullptr;
  SerialFn serial = nullptr;
  VerifyFn verifyUser = nullptr;
  ContainerFn createContainer = nullptr;
  ContainerFn findContainer = nullptr;
  GenKeyFn generateKeyPair = nullptr;
  RsaPrivateFn rsaPrivate = nullptr;
  DeleteContainerFn deleteContainer = nullptr;
  LockFn lock = nullptr;
  LockFn unlock = nullptr;
};

// Loads velcsp.dll; handle stays null when it does not load.
Module LoadModule();
// Opens the first token the module lists.
std::optional<DeviceHandle> OpenFirstToken(const Module& m);
}  // namespace bench
