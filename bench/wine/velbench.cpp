// velbench: the Windows figures of the benchmark table, under Wine.
//   velbench [REPETITIONS]   prints the table rows (5 repetitions by default)
//   velbench load-once DLL   loads the DLL beside it once, prints microseconds
//   velbench delete-keyset   deletes the provider's key set from the first
//                            token through the module's exports
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>

#include "bench/wine/budget_rows.h"
#include "bench/wine/device_rows.h"
#include "bench/wine/process_rows.h"
#include "bench/wine/provider_rows.h"

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"load-once") == 0) return bench::LoadOnce(argv[2]);
  if (argc == 2 && std::wcscmp(argv[1], L"delete-keyset") == 0) return bench::DeleteKeySetOnce();
  const int repetitions = argc >= 2 ? std::max(5, _wtoi(argv[1])) : 5;

  vel::e2e::DevsvcProcess service;
  if (!service.Start()) {
    std::fprintf(stderr, "velbench: devsvc.exe did not start\n");
    return 1;
  }
  std::vector<bench::Row> rows;
  if (!bench::RunDeviceRows(service, repetitions, &rows)) return 1;
  if (!bench::RunProviderRows(service, repetitions, &rows)) return 1;
  bench::RunProcessRows(repetitions, &rows);
  for (const bench::Row& row : rows) bench::PrintRow(row);
  return 0;
}
