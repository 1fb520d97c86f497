// Access for the current user alone: token images and their folder hold PINs
// and private keys, and the device service's control pipe drives them.
#pragma once
#include <string>

namespace sim {
// Creates the folder when missing and restricts it to the current user
// (Windows: a protected DACL with one ACE, inherited by what it holds;
// elsewhere: mode 0700). False when either step failed.
bool MakeOwnerOnlyFolder(const std::string& path);
}  // namespace sim
