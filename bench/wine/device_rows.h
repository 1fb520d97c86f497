// The rows measured against devsvc.exe: device round trip and its p99,
// protected command, the simulated token's share, the service's connect
// latency, module load, and APDUs per operation from the service's trace.
#pragma once
#include <vector>

#include "bench/wine/measure.h"
#include "tests/e2e/common/devsvc_process.h"

namespace bench {
// Runs every device row against the running service; false when the module
// cannot be loaded or reach the token (the reason is printed).
bool RunDeviceRows(const vel::e2e::DevsvcProcess& service, int repetitions, std::vector<Row>* rows);
}  // namespace bench
