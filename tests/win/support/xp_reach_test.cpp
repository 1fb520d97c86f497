// What keeps the module, the tool and the manager loadable on XP SP3: no import newer than
// XP SP3 (read from the built files), and the run-time choices that replace
// such imports, each with its fallback taken for real.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "after_xp_sp3.h"
#include "pe_imports.h"
#include "platform/win32/system_procs.h"

namespace {
using vel::test::BesideThisProgram;
using vel::test::Import;

// Checks the XP SP3 promise from two sides. One side reads import tables from built files and
// compares them with a list of newer functions, kAfterXpSp3; the other calls the run-time
// replacements directly, handing them null or fake function pointers so that each fallback runs
// even on a system that has the newer function. Tables come from ReadImports and go through this
// lookup, which ignores case in the DLL name but not in the function name.
bool Imports(const std::vector<Import>& imports, const char* dll, const char* function) {
  return std::any_of(imports.begin(), imports.end(), [&](const Import& i) {
    return _stricmp(i.dll.c_str(), dll) == 0 && i.function == function;
  });
}

TEST(XpReach, ModuleToolAndManagerImportNothingNewerThanXpSp3) {
  const struct {
    const wchar_t* file;
    const char* knownDll;
    const char* knownFunction;  // proves that the table was read
  } cases[] = {{L"velcsp.dll", "kernel32.dll", "CreateNamedPipeW"},
               {L"tokentool.exe", "advapi32.dll", "CryptAcquireContextW"},
               {L"tokenmgr.exe", "user32.dll", "CreateDialogParamW"}};
  // An empty import table would pass the refused check, so a function known to be imported is
  // looked up first. A file that cannot be read ends the whole test, not just its own round.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.knownFunction);
    std::string error;
    const auto imports = vel::test::ReadImports(BesideThisProgram(c.file), &error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(Imports(imports, c.knownDll, c.knownFunction));
    EXPECT_EQ(vel::test::RefusedImports(imports, kAfterXpSp3), std::vector<std::string>{});
  }
}

TEST(XpReach, RefusedListNamesTheFunctionsXpLacks) {
  // The sample mixes spellings of the DLL names, and the expected list keeps each as given and in
  // the same order. GetTickCount must pass although it is the beginning of GetTickCount64, so
  // function names have to match as a whole.
  const std::vector<Import> imports = {{"KERNEL32.dll", "GetTickCount64"},
                                       {"kernel32.dll", "GetTickCount"},
                                       {"bcrypt.dll", "BCryptGenRandom"},
                                       {"CRYPT32.dll", "CryptProtectMemory"},
                                       {"advapi32.dll", "SystemFunction036"}};
  EXPECT_EQ(vel::test::RefusedImports(imports, kAfterXpSp3),
            (std::vector<std::string>{"KERNEL32.dll!GetTickCount64", "bcrypt.dll!BCryptGenRandom",
                                      "CRYPT32.dll!CryptProtectMemory"}));
}

TEST(XpReach, RandomTakesBcryptThenRtlGenRandomThenFails) {
  const vel::RandomSources found = vel::FindRandomSources();
  ASSERT_NE(found.bcrypt, nullptr);  // the prefix reports a version after XP
  ASSERT_NE(found.rtl, nullptr);
  // The second entry drops the bcrypt pointer, so its bytes can only come from the rtl source.
  const vel::RandomSources each[] = {found, {nullptr, found.rtl}};
  for (const auto& sources : each) {
    std::uint8_t a[32] = {};
    std::uint8_t b[32] = {};
    ASSERT_TRUE(vel::FillFromSources(sources, a, sizeof a));
    ASSERT_TRUE(vel::FillFromSources(sources, b, sizeof b));
    // Two fills of 32 random bytes agree with a chance of 1 in 2^256, so equal buffers mean that
    // nothing random was written.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  }
  // With no source at all the call has to report failure, and the buffer keeps its 16 zeros.
  std::uint8_t untouched[16] = {};
  EXPECT_FALSE(vel::FillFromSources({nullptr, nullptr}, untouched, sizeof untouched));
  EXPECT_EQ(std::count(untouched, untouched + 16, 0), 16);
}

namespace {
// Plays a system call that reports success without changing anything.
BOOL WINAPI LeaveInTheClear(void*, DWORD, DWORD) { return TRUE; }
// Its own inverse, so it serves as both protect and unprotect: 0x0F becomes 0xF0, and a second
// call gives 0x0F back.
BOOL WINAPI FlipEveryBit(void* data, DWORD size, DWORD) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  for (DWORD i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(~bytes[i]);
  return TRUE;
}
}  // namespace

TEST(XpReach, ASystemProtectionThatLeavesTheBytesIsNotUsed) {
  const vel::ProtectFunctions clear{LeaveInTheClear, LeaveInTheClear};
  const vel::ProtectFunctions flip{FlipEveryBit, FlipEveryBit};
  EXPECT_EQ(vel::TransformingOnly(clear).protect, nullptr);
  // Here protect does change the bytes, but unprotect does not bring them back, so the pair is
  // refused as a whole.
  EXPECT_EQ(vel::TransformingOnly({FlipEveryBit, LeaveInTheClear}).protect, nullptr);
  EXPECT_EQ(vel::TransformingOnly(flip).protect, &FlipEveryBit);
  // Half a pair counts as none: with protect missing, the working unprotect is dropped too.
  EXPECT_EQ(vel::TransformingOnly({nullptr, FlipEveryBit}).unprotect, nullptr);
}

TEST(XpReach, MemoryProtectionWithTheSystemOrTheProcessKey) {
  // Under Wine the system's protection leaves the bytes in the clear, so the
  // search gives the process key; on Windows it gives the system's.
  const vel::ProtectFunctions each[] = {vel::FindProtectFunctions(), {nullptr, nullptr}};
  for (const auto& functions : each) {
    SCOPED_TRACE(functions.protect != nullptr ? "system" : "own key");
    std::uint8_t secret[32];
    // The bytes 0 to 31 are all different, so the two 16-byte blocks hold different plain text.
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i);
    std::uint8_t sealed[32];
    std::memcpy(sealed, secret, sizeof sealed);
    ASSERT_TRUE(vel::ProtectWith(functions, true, sealed, sizeof sealed));
    // Every block changes, not only the first.
    EXPECT_NE(std::memcmp(sealed, secret, 16), 0);
    EXPECT_NE(std::memcmp(sealed + 16, secret + 16, 16), 0);
    ASSERT_TRUE(vel::ProtectWith(functions, false, sealed, sizeof sealed));
    EXPECT_EQ(std::memcmp(sealed, secret, sizeof sealed), 0);
    // 24 is not a multiple of the 16-byte block. The call must refuse it before touching the
    // buffer, which the comparison after it confirms.
    EXPECT_FALSE(vel::ProtectWith(functions, true, sealed, 24));
    EXPECT_EQ(std::memcmp(sealed, secret, sizeof sealed), 0);
  }
}

// The low half of last is compared with now: 0x10 after 0xFFFFFFF0 is smaller, so the 32-bit
// counter wrapped and the high half goes from 0 to 1. An equal value, as in the fourth case, is no
// wrap and leaves the high half alone.
TEST(XpReach, ExtendedTickCountCarriesOverTheWrap) {
  const struct {
    std::uint64_t last;
    std::uint32_t now;
    std::uint64_t next;
  } cases[] = {{0, 5, 5},
               {0x00000000FFFFFFF0ull, 0xFFFFFFF5u, 0x00000000FFFFFFF5ull},
               {0x00000000FFFFFFF0ull, 0x10u, 0x0000000100000010ull},
               {0x0000000100000010ull, 0x10u, 0x0000000100000010ull},
               {0x00000002FFFFFFFFull, 0x0u, 0x0000000300000000ull}};
  for (const auto& c : cases) EXPECT_EQ(vel::ExtendTickCount(c.last, c.now), c.next);
}

TEST(XpReach, TickCountImportOfTheRuntimeAnswersLikeTheSystem) {
  // Linked with the replacement, this program imports no GetTickCount64: the
  // call below goes through our import pointer.
  std::string error;
  const auto imports = vel::test::ReadImports(BesideThisProgram(L"win_xp_reach_tests.exe"), &error);
  ASSERT_EQ(error, "");
  ASSERT_TRUE(Imports(imports, "kernel32.dll", "GetTickCount"));
  EXPECT_FALSE(Imports(imports, "kernel32.dll", "GetTickCount64"));
  const ULONGLONG ours = GetTickCount64();
  using TickCountFn = ULONGLONG(WINAPI*)();
  // Looked up at run time, the system's function adds no entry to the import table checked above.
  // The step through void (*)() keeps compilers from warning about a cast between unlike function
  // types.
  const auto system = reinterpret_cast<TickCountFn>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount64")));
  ASSERT_NE(system, nullptr);
  const ULONGLONG theirs = system();
  // Ours was read first, so it may not be the larger. If it were, the unsigned difference below
  // would wrap to a huge number.
  EXPECT_LE(ours, theirs);
  EXPECT_LT(theirs - ours, 1000u);
}
}  // namespace
