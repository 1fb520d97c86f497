// The state folder before the service opens it: made private to the user
// where it can be, and refused where it stays open to others.
#pragma once
#include <string>

namespace devsvc {
// False for a folder that exists, lies on a volume with access control and
// cannot be narrowed to this user (it is left as it was): the token images
// would be other users' to read. A missing folder is created private; one on
// a volume without access control (FAT) passes, and the service warns.
bool PrepareStateFolder(const std::string& path);
}  // namespace devsvc
