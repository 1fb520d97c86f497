// The APDU budget of the provider's operations reached through advapi32 by
// the provider's name: each operation's APDUs from the service's trace beside
// the count before one presence proof served a whole entry point, and its
// time against its limit, measured in the same repetition: the same calls
// made in one process with the simulated token in it (bench_inprocess), plus
// one bare pipe round trip for each device request they make.
#pragma once
#include <vector>

#include "bench/wine/measure.h"
#include "tests/e2e/common/devsvc_process.h"

namespace bench {
// The provider must be registered; false when an operation fails.
bool RunBudgetRows(const vel::e2e::DevsvcProcess& service, int repetitions, std::vector<Row>* rows);

// The child's side of the CRYPT_NEWKEYSET row: the key set deleted through
// the module's exports in a process of its own (whose cached PIN may still
// serve a deletion); 0, or 1 when it fails.
int DeleteKeySetOnce();
}  // namespace bench
