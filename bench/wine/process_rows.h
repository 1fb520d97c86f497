// The rows that start whole Wine processes: the first load of the module in
// a program that has not loaded user32, and tokentool list, each beside its
// bare counterpart. The device service must be running.
#pragma once
#include <string>
#include <vector>

#include "bench/wine/measure.h"

namespace bench {
void RunProcessRows(int repetitions, std::vector<Row>* rows);

// The child's side of the first-load row: loads the DLL once and prints the
// microseconds it took; 1 when it does not load.
int LoadOnce(const std::wstring& file);
}  // namespace bench
