// The Windows side of owner-only access: the current user's SID and a
// security descriptor for files, folders and pipes of that user alone.
#pragma once
#include <windows.h>

#include <string>

namespace sim {
// The token user of this process as SID text ("S-1-5-21-..."); empty on failure.
std::wstring CurrentUserSid();

// A security descriptor whose protected DACL grants the current user alone
// full access; Attributes() is null when it could not be built.
class OwnerOnlyDescriptor {
 public:
  // accessRight: an SDDL right ("FA" for files, "GA" for pipes); inherit:
  // also for the objects inside a folder.
  OwnerOnlyDescriptor(const wchar_t* accessRight, bool inherit);
  ~OwnerOnlyDescriptor();
  OwnerOnlyDescriptor(const OwnerOnlyDescriptor&) = delete;
  OwnerOnlyDescriptor& operator=(const OwnerOnlyDescriptor&) = delete;

  SECURITY_ATTRIBUTES* Attributes() { return descriptor_ != nullptr ? &attributes_ : nullptr; }
  PSECURITY_DESCRIPTOR Descriptor() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};
}  // namespace sim
