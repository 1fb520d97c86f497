// The rows of the provider reached through advapi32 by its name: acquire,
// sign with the PIN cached and release, each beside the work it builds on,
// and the heap a live context holds. The device service must be running and
// the token must hold the device rows' container with its signature key.
#pragma once
#include <vector>

#include "bench/wine/measure.h"

namespace bench {
// Registers the module for the run (and removes the registration again when
// it was not there before); false when it cannot be registered.
bool RunProviderRows(int repetitions, std::vector<Row>* rows);

// The children's sides of the signing rows: the first signature of a process
// through advapi32 with the PIN given by provider parameter, and the token's
// private-key operation through the module's export with the PIN verified
// before; each prints its microseconds, or returns 1 when it fails.
int SignOnce();
int PrivateKeyOnce();
}  // namespace bench
