// The rows of the provider reached through advapi32 by its name: the APDU
// budget of its operations with their times against their limits, acquire
// and release beside the software provider's, and the heap a live context
// holds. The device service must be running.
#pragma once
#include <vector>

#include "bench/wine/measure.h"
#include "tests/e2e/common/devsvc_process.h"

namespace bench {
// Registers the module for the run (and removes the registration again when
// it was not there before); false when it cannot be registered or a row fails.
bool RunProviderRows(const vel::e2e::DevsvcProcess& service, int repetitions,
                     std::vector<Row>* rows);
}  // namespace bench
