// The cross-process token lock: a named mutex, held per thread with nesting,
// each take waiting at most 20 seconds.
#pragma once
#include "support/api.h"

// 1 when the calling thread holds the lock, 0 otherwise (ERROR_BUSY on time-out).
VEL_API int VEL_WINAPI LockUKey();
// Releases one hold; nonzero in practice (ERROR_NOT_OWNER when nothing is held).
VEL_API int VEL_WINAPI UnlockUKey();

namespace vel {
// Closes the process's handle of the lock; the module calls it when it is
// unloaded, so that loading it again opens no second one.
void CloseTokenLock();
}  // namespace vel
