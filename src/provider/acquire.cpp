// Vel_CPAcquireContext and Vel_CPReleaseContext with the steps they need.
#include "provider/acquire.h"

#include <cstring>
#include <string>
#include <vector>

#include "card/status.h"
#include "device/device.h"
#include "platform/transport.h"
#include "provider/context.h"
#include "provider/entry_points.h"
#include "provider/exports.h"
#include "provider/objects.h"
#include "provider/registry.h"
#include "provider/software.h"
#include "token/certwrite.h"
#include "token/containers.h"
#include "token/identity.h"
#include "token/pin_use.h"
#include "token/select_device.h"

namespace vel {
namespace {

constexpr std::uint32_t kExchangePairFlags = 0x04000001;  // 1024 bits, exportable
constexpr char kSelfTestData[] = "123";
// A 1024-bit RSA key encrypts to blocks of 1024 / 8 = 128 bytes, so the three test bytes need this
// much room once encrypted.
constexpr std::uint32_t kSelfTestBuffer = 128;
constexpr std::uint8_t kPathMarkerBound = 2;
constexpr int kSerialBuffer = 64;

// A fresh exchange pair must carry data there and back before it is trusted.
std::uint32_t SelfTestExchangePair(SoftwareHandle key) {
  std::uint8_t buffer[kSelfTestBuffer] = {};
  std::memcpy(buffer, kSelfTestData, 3);
  std::uint32_t length = 3;
  // Both calls work in place and update length: 3 goes in, the encrypted size comes out, and
  // decryption must bring it back to 3.
  if (!software::Encrypt(key, 0, true, 0, buffer, &length, kSelfTestBuffer) ||
      !software::Decrypt(key, 0, true, 0, buffer, &length))
    return software::LastSoftwareError();
  if (length != 3 || std::memcmp(buffer, kSelfTestData, 3) != 0) return kNteFailCode;
  return 0;
}

// Frees what an unregistered context holds in the software provider.
void ReleaseSoftwareProvider(ProviderContext& context) {
  if (context.SoftwareExchangeKey != 0) software::DestroyKey(context.SoftwareExchangeKey);
  if (context.SoftwareProvider != 0) software::ReleaseContext(context.SoftwareProvider);
  context.SoftwareExchangeKey = 0;
  context.SoftwareProvider = 0;
}

// An acquisition that fails gives back what it took: the tokens its search
// opened and its software provider.
void DiscardContext(ProviderContext& context) {
  if (context.SoftwareProvider != 0) ReleaseOwnedDevices(context.SoftwareProvider);
  ReleaseSoftwareProvider(context);
}

// The device names in list order; 0 or NTE_FAIL. The buffer holds a whole
// pipe reply, so a list that grew since the length query still fits.
std::uint32_t ListDevices(std::vector<std::string>* names) {
  int length = 0;
  int count = 0;
  if (VelCSP_ListAllDev(nullptr, &length, &count) != 0) return kNteFailCode;
  std::vector<char> list(kPipeBufferSize + 8, '\0');
  if (VelCSP_ListAllDev(list.data(), &length, &count) != 0) return kNteFailCode;
  if (length < 0 || length > kPipeBufferSize) return kNteFailCode;
  // Names lie one after another, each ended by a zero byte. With "A" and "BC", a length of 5 and a
  // count of 2, the offset goes 0, 2, 5. The walk ends when either count or length is reached, and
  // strnlen keeps a last name without a terminator inside the list.
  for (int offset = 0, i = 0; i < count && offset < length; ++i) {
    const std::size_t nameLength = strnlen(list.data() + offset, length - offset);
    names->emplace_back(list.data() + offset, nameLength);
    offset += static_cast<int>(nameLength) + 1;
  }
  return 0;
}

// Names the device in the context and reads its serial. 0 or NTE_FAIL.
std::uint32_t ReadContextSerial(ProviderContext& context, const char* deviceName) {
  CopyField(context.DeviceName, kDeviceNameField, deviceName);
  DeviceHandle device = 0;
  const int nameLength = static_cast<int>(strnlen(context.DeviceName, kDeviceNameField));
  if (VelCSP_OpenDev(context.DeviceName, nameLength, &device) != 0 || device == 0)
    return kNteFailCode;
  char serial[kSerialBuffer] = {};
  const int status = VelXe_GetSn(device, serial);
  // The handle serves only to read the serial and is closed before the status is looked at, so a
  // failed read does not leave it open.
  VelCSP_CloseDev(device);
  if (status != kSwSuccess) return kNteFailCode;
  CopyField(context.SerialNumber, kSerialField, serial);
  if (const std::optional<OpenDevice> entry = FindOpenDevice(context.SerialNumber))
    context.Device = entry->Device;
  return 0;
}

bool IsBound(const ProviderContext& context) {
  return context.Container.SignPrivate.Marker == kPathMarkerBound;
}

// Called once a container has been found or created in the context's record: it marks all six
// paths and hands the still open device to the context.
void MarkBound(ProviderContext& context, DeviceHandle device) {
  for (ContainerPath* path :
       {&context.Container.SignCert, &context.Container.SignPublic, &context.Container.SignPrivate,
        &context.Container.ExchCert, &context.Container.ExchPublic, &context.Container.ExchPrivate})
    path->Marker = kPathMarkerBound;
  context.Device = device;
}

// The first listed token that holds the key container. A token the search
// opens stays in the open-device list, owned by the context, and is closed
// with it: its handle may be shared with other contexts on that token.
std::uint32_t BindToDefaultContainer(ProviderContext& context,
                                     const std::vector<std::string>& names) {
  if (names.empty()) return kScardNoSmartcard;
  for (const std::string& name : names) {
    if (const std::uint32_t error = ReadContextSerial(context, name.c_str())) return error;
    const DeviceHandle device = BindContextDevice(context);
    if (device != 0 &&
        Vel_TokenFindCon(device, kDefaultContainerName, &context.Container) == kTokenOk) {
      MarkBound(context, device);
      return 0;
    }
  }
  return kNteBadKeyset;
}

// Deletes the container on the first token that holds it, under a PIN the
// user types for it (no context holds one), and tears down the contexts on
// it. NTE_BAD_KEYSET when no token holds it.
std::uint32_t DeleteContainerOnTokens(const char* containerName,
                                      const std::vector<std::string>& names) {
  if (names.empty()) return kScardNoSmartcard;
  for (const std::string& name : names) {
    // Entries this scratch context adds to the open-device list have owner 0.
    ProviderContext scratch;
    if (const std::uint32_t error = ReadContextSerial(scratch, name.c_str())) return error;
    const DeviceHandle device = BindContextDevice(scratch);
    if (device == 0 || Vel_TokenFindCon(device, containerName, &scratch.Container) != kTokenOk)
      continue;
    const CachedPinScope ask(CachedPinUse::Ask);
    if (TokenDeleteCon(device, containerName) != kTokenOk) return kNteKeysetEntryBad;
    for (const ContextRef& live : ContextsOnContainer(scratch.SerialNumber, containerName)) {
      if (!IsBound(*live)) continue;  // a verify-only context without the key set
      ReleaseContextObjects(*live);
      RetireContextHandle(*live);
    }
    return 0;
  }
  return kNteBadKeyset;
}

std::uint32_t AcquireContext(ProviderHandle* provider, const char* container,
                             std::uint32_t flags) {
  if (container != nullptr && strnlen(container, kLongestContainerName + 1) > kLongestContainerName)
    return kNteBadKeysetParam;
  const std::uint32_t mode = flags & ~(kCryptSilent | kCryptMachineKeyset);
  auto context = std::make_shared<ProviderContext>();
  CopyField(context->ContainerName, kContainerNameField, kDefaultContainerName);
  if (const std::uint32_t error = AcquireSoftwareProvider(*context, software::AcquireContext))
    return error;

  TokenLockHold hold;
  if (!hold.Take()) {
    DiscardContext(*context);
    return kNteFailCode;
  }
  context->Silent = (flags & kCryptSilent) != 0 ? 1 : 0;
  if (mode != 0 && mode != kCryptVerifyContext && mode != kCryptNewKeyset &&
      mode != kCryptDeleteKeyset) {
    DiscardContext(*context);
    return kNteBadFlags;
  }

  if (mode == kCryptDeleteKeyset) {
    DiscardContext(*context);
    // A deletion names its container by its real name; none names the default.
    const std::uint32_t error = DeleteKeySet(container != nullptr ? container : kDefaultContainerName);
    if (error != 0) return error;
    *provider = 0;
    return 0;
  }

  std::uint32_t error = mode == kCryptNewKeyset ? CreateKeySet(*context) : BindToContainer(*context);
  // A verify-only context is given without a key set and never writes one.
  if (mode == kCryptVerifyContext) error = 0;
  // Listed before the lock goes, so that no release in between closes the
  // token this context has just bound to.
  const ProviderHandle handle = error == 0 ? RegisterContext(context) : 0;
  if (error == 0 && handle == 0) error = kNteNoMemoryCode;
  if (error != 0) {
    DiscardContext(*context);
    return error;
  }
  *provider = handle;
  return 0;
}

std::uint32_t ReleaseContext(ProviderHandle provider, std::uint32_t flags) {
  // Checked before the handle is claimed, so a call with bad flags does not retire it and can be
  // repeated with 0.
  if (flags != 0) return kNteBadFlags;
  const ContextRef context = LookupContext(provider);
  // Claiming the handle first makes a second release of it fail.
  if (context == nullptr || !RetireContextHandle(*context)) return kNteBadUid;
  TokenLockHold hold;
  if (const std::uint32_t error = ValidateContext(*context, hold)) return error;
  ReleaseContextObjects(*context);
  return 0;
}
}  // namespace

std::uint32_t AcquireSoftwareProvider(ProviderContext& context, SoftwareAcquirer acquire) {
  SoftwareHandle provider = 0;
  bool acquired = false;
  for (const SoftwareProvider& delegate : kSoftwareProviders) {
    for (int variant = 0; variant < kSoftwareContainerVariants && !acquired; ++variant) {
      const std::string name = SoftwareContainer(variant);
      acquired =
          acquire(name.c_str(), delegate.name, delegate.type, kCryptMachineKeyset, &provider) ||
          acquire(name.c_str(), delegate.name, delegate.type,
                  kCryptMachineKeyset | kCryptNewKeyset, &provider);
    }
    if (acquired) break;
  }
  if (!acquired) return kNteFailCode;
  context.SoftwareProvider = provider;
  if (software::GetUserKey(provider, kAtKeyExchange, &context.SoftwareExchangeKey)) return 0;
  std::uint32_t error = 0;
  if (!software::GenKey(provider, kAtKeyExchange, kExchangePairFlags,
                        &context.SoftwareExchangeKey))
    error = software::LastSoftwareError();
  else
    error = SelfTestExchangePair(context.SoftwareExchangeKey);
  if (error != 0) ReleaseSoftwareProvider(context);
  return error;
}

std::uint32_t BindToContainer(ProviderContext& context) {
  std::vector<std::string> names;
  if (const std::uint32_t error = ListDevices(&names)) return error;
  return BindToDefaultContainer(context, names);
}

std::uint32_t CreateKeySet(ProviderContext& context) {
  char name[kDeviceNameSize] = {};
  int length = 0;
  if (Vel_SelectDev(name, &length) != 0) return kNteFailCode;
  ReadContextSerial(context, name);
  const DeviceHandle device = BindContextDevice(context);
  if (device == 0) return kNteBadKeyset;
  // An existing key set is never replaced: it may be the one the bank certified.
  ContainerRecord present{};
  if (Vel_TokenFindCon(device, context.ContainerName, &present) == kTokenOk) return kNteExists;
  if (Vel_TokenCreateCon(device, context.ContainerName, &context.Container) != kTokenOk)
    return kNteFailCode;
  MarkBound(context, device);
  return 0;
}

std::uint32_t DeleteKeySet(const char* containerName) {
  std::vector<std::string> names;
  if (const std::uint32_t error = ListDevices(&names)) return error;
  return DeleteContainerOnTokens(containerName, names);
}
}  // namespace vel

VEL_API int VEL_WINAPI Vel_CPAcquireContext(vel::ProviderHandle* provider, const char* container,
                                            std::uint32_t flags, const void*) {
  const vel::PresenceScope presence;
  return vel::RunEntryPoint([&] {
    if (provider == nullptr) return vel::Failed(vel::kErrorInvalidParameter);
    // The selection dialog and the PIN of a container deletion stay away too.
    return vel::RunWithoutUiWhen((flags & vel::kCryptSilent) != 0, [&] {
      return vel::Failed(vel::AcquireContext(provider, container, flags));
    });
  });
}

VEL_API int VEL_WINAPI Vel_CPReleaseContext(vel::ProviderHandle provider, std::uint32_t flags) {
  return vel::RunContextEntryPoint(
      provider, [&] { return vel::Failed(vel::ReleaseContext(provider, flags)); });
}
