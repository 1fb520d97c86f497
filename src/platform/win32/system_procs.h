// Functions that not every Windows version from XP SP3 on has are looked up
// at run time, so that the import tables name none of them; this header opens
// the choices to the win tier's tests.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace vel {
// The function from the named DLL of the system folder (never from the
// search path), or null when the DLL or the function is missing.
FARPROC SystemProc(const wchar_t* dll, const char* name);
template <typename Fn>
Fn SystemFunction(const wchar_t* dll, const char* name) {
  // Through the generic function type, which any function pointer may take.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(SystemProc(dll, name)));
}

// The generators OsRandom uses: BCryptGenRandom where it exists (Vista on),
// else RtlGenRandom (SystemFunction036 of advapi32, XP).
using BCryptGenRandomFn = LONG(WINAPI*)(void* algorithm, UCHAR* buffer, ULONG count, ULONG flags);
using RtlGenRandomFn = BOOLEAN(WINAPI*)(void* buffer, ULONG count);
struct RandomSources {
  BCryptGenRandomFn bcrypt;
  RtlGenRandomFn rtl;
};
RandomSources FindRandomSources();
// False when neither source is there or the one used fails.
bool FillFromSources(const RandomSources& sources, std::uint8_t* buffer, std::size_t count);

// The same-process memory protection where the system has it (Vista on),
// else triple DES under a key drawn once per process.
using CryptMemoryFn = BOOL(WINAPI*)(void* data, DWORD size, DWORD flags);
struct ProtectFunctions {
  CryptMemoryFn protect;
  CryptMemoryFn unprotect;
};
// The functions only when a probe shows they change the bytes and restore
// them; else both null.
ProtectFunctions TransformingOnly(const ProtectFunctions& functions);
ProtectFunctions FindProtectFunctions();
bool ProtectWith(const ProtectFunctions& functions, bool protect, void* data, std::size_t size);

// A 64-bit millisecond count from successive 32-bit GetTickCount values:
// the last 64-bit result and the new 32-bit reading give the next result.
std::uint64_t ExtendTickCount(std::uint64_t last, std::uint32_t now);
}  // namespace vel
