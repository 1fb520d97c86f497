// GetTickCount64 for the threads runtime linked into the module and the tool.
// The runtime calls it through its import pointer; defining that pointer here
// keeps kernel32's GetTickCount64 (Vista on) out of the import table. Where
// the system has the function it is used; on XP the 32-bit count is extended.
#include <windows.h>

#include <cstdint>

#include "platform/win32/system_procs.h"

namespace vel {
std::uint64_t ExtendTickCount(std::uint64_t last, std::uint32_t now) {
  std::uint64_t high = last >> 32;
  if (now < static_cast<std::uint32_t>(last)) ++high;  // the 32-bit count wrapped
  return high << 32 | now;
}

namespace {
using TickCountFn = ULONGLONG(WINAPI*)();

// No function-local statics here: their guard may wait through the runtime,
// which calls back into this function.
std::uintptr_t g_systemTickCount = 0;  // 0 not looked up, 1 missing, else the function
std::uint64_t g_extendedTicks = 0;

TickCountFn SystemTickCount() {
  std::uintptr_t found = __atomic_load_n(&g_systemTickCount, __ATOMIC_ACQUIRE);
  if (found == 0) {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC proc = kernel == nullptr ? nullptr : GetProcAddress(kernel, "GetTickCount64");
    found = proc == nullptr ? 1 : reinterpret_cast<std::uintptr_t>(proc);
    __atomic_store_n(&g_systemTickCount, found, __ATOMIC_RELEASE);
  }
  return found == 1 ? nullptr : reinterpret_cast<TickCountFn>(found);
}

ULONGLONG WINAPI TickCount64() {
  if (TickCountFn system = SystemTickCount()) return system();
  std::uint64_t last = __atomic_load_n(&g_extendedTicks, __ATOMIC_ACQUIRE);
  for (;;) {
    const std::uint64_t next = ExtendTickCount(last, GetTickCount());
    if (__atomic_compare_exchange_n(&g_extendedTicks, &last, next, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      return next;
    }
  }
}
}  // namespace
}  // namespace vel

extern "C" {
extern ULONGLONG(WINAPI* const vel_tick_count_import)() __asm__("__imp__GetTickCount64@0");
ULONGLONG(WINAPI* const vel_tick_count_import)() = &vel::TickCount64;
}
