// Certificate writing into a container's certificate file, and deletion of a
// container's files followed by clearing its name.
#include "token/certwrite.h"

#include <cstring>

#include "card/apdu.h"
#include "card/status.h"
#include "token/certs.h"
#include "token/containers.h"
#include "token/files.h"
#include "token/guard.h"
#include "token/keyops.h"

namespace vel {
namespace {
constexpr int kSlotSize = sizeof(ContainerSlot);

bool WrongLength(int status) { return status >= 0 && (status >> 8) == kSwWrongLengthSw1; }

// The certificate's header goes last, and an older header is struck out
// first: a write cut short leaves a file that reads as holding no
// certificate, never one whose header announces bytes that are not there.
int WriteCertificate(DeviceHandle handle, const std::uint8_t* der, int size, bool overwrite) {
  if (size <= kFileChunk) return TokenWriteFile(handle, nullptr, 0, 0, der, size, nullptr);
  if (overwrite) {
    const std::uint8_t noCertificate = 0;
    const int struck = TokenWriteFile(handle, nullptr, 0, 0, &noCertificate, 1, nullptr);
    if (struck != kSwSuccess) return struck;
  }
  const int tail =
      TokenWriteFile(handle, nullptr, 0, kFileChunk, der + kFileChunk, size - kFileChunk, nullptr);
  if (tail != kSwSuccess) return tail;
  return TokenWriteFile(handle, nullptr, 0, 0, der, kFileChunk, nullptr);
}

// A file too small for the certificate is replaced by one of the right size.
int RecreateAndWrite(DeviceHandle handle, const std::uint8_t* fileId, const std::uint8_t* der,
                     int size) {
  int result = TokenDeleteBin(handle, fileId);
  if (result != 0) return result;
  result = TokenCreateBin(handle, fileId, size, kFileKindBinary);
  if (result != 0) return result;
  return WriteCertificate(handle, der, size, false) == kSwSuccess ? 0 : -1;
}

int WriteCert(DeviceHandle handle, const std::uint8_t* path, int pathLength,
              const std::uint8_t* der) {
  const std::uint8_t* fileId = FileIdOfPath(path, pathLength);
  if (fileId == nullptr || der == nullptr) return -1;
  // A header that gives no size would "write" nothing over the old certificate.
  const int size = DerCertSize(der);
  if (size <= 0) return -1;
  if (SelectPath(handle, kPathApplication, sizeof kPathApplication, nullptr) != kSwSuccess)
    return -1;
  const int selected = SelectFileId(handle, fileId, nullptr);
  if (selected == kSwFileNotFound) {
    const int created = TokenCreateBin(handle, fileId, size, kFileKindBinary);
    if (created != 0) return created;
  } else if (selected != kSwSuccess) {
    return -1;
  }
  const int status = WriteCertificate(handle, der, size, selected == kSwSuccess);
  if (status == kSwSuccess) return 0;
  return WrongLength(status) ? RecreateAndWrite(handle, fileId, der, size) : -1;
}

int DeleteContainer(DeviceHandle handle, const char* name) {
  if (name == nullptr) return -1;
  ContainerSlot slot{};
  int index = 0;
  // Selects the container directory and scans it.
  const int found = FindContainerSlot(handle, name, &slot, &index);
  if (found != kTokenOk) return found;
  const std::uint8_t* files[] = {slot.SignCertId,    slot.ExchCertId,     slot.ExchPrivateId,
                                 slot.ExchPublicId,  slot.SignPrivateId,  slot.SignPublicId};
  for (const std::uint8_t* fileId : files) {
    // Files that were never created, or are already gone, are skipped; any
    // other answer leaves the file's fate unknown, so the name stays.
    const int selected = SelectFileId(handle, fileId, nullptr);
    if (selected == kSwFileNotFound) continue;
    if (selected != kSwSuccess) return -1;
    const int deleted = TokenDeleteBin(handle, fileId);
    if (deleted != 0) return deleted;
  }
  std::memset(slot.Name, 0, sizeof slot.Name);
  if (SelectPath(handle, kPathContainers, sizeof kPathContainers, nullptr) != kSwSuccess)
    return -1;
  const int status = TokenWriteFileAuth(handle, nullptr, 0, index * kSlotSize,
                                        reinterpret_cast<const std::uint8_t*>(&slot), kSlotSize);
  return status == kSwSuccess ? 0 : -1;
}
}  // namespace
}  // namespace vel

VEL_API int VEL_WINAPI Vel_TokenWrtCert(DeviceHandle handle, const std::uint8_t* path,
                                        int pathLength, const std::uint8_t* der) {
  return vel::GuardExport(-1, [&] { return vel::WriteCert(handle, path, pathLength, der); });
}

VEL_API int VEL_WINAPI TokenDeleteCon(DeviceHandle handle, const char* name) {
  return vel::GuardExport(-1, [&] { return vel::DeleteContainer(handle, name); });
}
