// Registration: the provider key CryptoAPI looks a provider up by, written
// with the module's full path and removed without a trace, by tokentool and by
// the module's own DllRegisterServer; the standard entry point names.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/provider/registry_snapshot.h"
#include "tests/e2e/tools/tool_process.h"

namespace vel::e2e {
namespace {
// Checks what registration does to the registry by taking a snapshot of the whole providers tree,
// registering, reading single values back, unregistering and comparing the tree with the snapshot.
// The first two tests run tokentool as a process of its own; the fixture tests load the module
// into this program, which needs a running service, and call its exports. The changes are
// machine-wide under HKEY_LOCAL_MACHINE, so a test has to unregister what it registered, or the
// next one starts from a changed tree. This path is relative to that root.
const std::wstring kProviderKey =
    std::wstring(kProvidersKey) + L"\\Quen Cryptographic Service Provider v2.0.0";

// Gives "<missing>" when the key or value is absent, is not a REG_SZ or does not fit in MAX_PATH
// characters. The view is 0 for the program's own, or one of the KEY_WOW64 flags.
std::wstring ReadString(const std::wstring& key, const wchar_t* name, REGSAM view = 0) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) !=
      ERROR_SUCCESS)
    return L"<missing>";
  wchar_t value[MAX_PATH] = {};
  DWORD size = sizeof value, type = 0;
  // Reads through the opened handle, so the value comes from the view chosen at opening. The size
  // is in bytes, not characters.
  const LSTATUS status = RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ, &type, value, &size);
  RegCloseKey(opened);
  return status == ERROR_SUCCESS ? value : L"<missing>";
}

DWORD ReadDword(const std::wstring& key, const wchar_t* name) {
  // This start value stays when the key or value is missing, so an absent SigInFile cannot pass
  // for the expected 0.
  DWORD value = 0xFFFFFFFF, size = sizeof value;
  RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size);
  return value;
}

TEST(ProviderRegistrationTest, RegisterWritesTheKeyAndUnregisterLeavesTheRegistryAsItWas) {
  // Registration needs no device service: the module is not loaded.
  const std::wstring before = SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey);
  // Two empty snapshots would compare equal and prove nothing.
  ASSERT_FALSE(before.empty());
  // With a key left over, the snapshot would contain it, and the comparison after unregistering
  // would fail for the wrong reason.
  ASSERT_EQ(before.find(L"Quen Cryptographic"), std::wstring::npos) << "left from an earlier run";

  const ToolRun registered = RunTokenTool({"register"});
  ASSERT_EQ(registered.exitCode, 0) << registered.err;
  EXPECT_NE(registered.out.find("registered"), std::string::npos);
  EXPECT_EQ(ReadString(kProviderKey, L"Image Path"), ProgramDirectory() + L"velcsp.dll");
  EXPECT_EQ(ReadDword(kProviderKey, L"Type"), 1u);
  EXPECT_EQ(ReadDword(kProviderKey, L"SigInFile"), 0u);
  // Registering again rewrites the same key.
  EXPECT_EQ(RunTokenTool({"register"}).exitCode, 0);

  // One removal is enough after two registrations, as the second one added nothing of its own.
  const ToolRun removed = RunTokenTool({"unregister"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  // Comparing the tree, not just looking for the key, also catches a change to another provider's
  // entry.
  EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey), before);

  // Removing what is not there counts as success; only the text tells the difference.
  const ToolRun again = RunTokenTool({"unregister"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_NE(again.out.find("was not registered"), std::string::npos);
  EXPECT_EQ(RunTokenTool({"register", "extra"}).exitCode, 2);
}

// In a 64-bit prefix a registration belongs to the view of the module's bits:
// the 64-bit tool's of its own module to the 64-bit view, that of the 32-bit
// module, given by its path, to the 32-bit view; each leaves the other view
// as it was. VEL_WIN32_BIN names the 32-bit build's folder.
TEST(ProviderRegistrationTest, EachModuleIsRegisteredInTheViewOfItsBits) {
  const char* win32Bin = std::getenv("VEL_WIN32_BIN");
  // The check for the variable comes after this, so a 32-bit run is skipped whether or not it is
  // set.
  if (sizeof(void*) == 4) GTEST_SKIP() << "a 32-bit prefix has one registry view";
  ASSERT_NE(win32Bin, nullptr) << "VEL_WIN32_BIN names the 32-bit build's folder";
  wchar_t full[MAX_PATH];
  const std::string given = std::string(win32Bin) + "\\velcsp.dll";
  // Makes the path absolute, the form expected in Image Path below, even when the variable holds a
  // relative folder. The widening copies char by char, which fits ASCII paths.
  GetFullPathNameW(std::wstring(given.begin(), given.end()).c_str(), MAX_PATH, full, nullptr);
  const std::wstring module32 = full;
  // The two views are separate trees on a 64-bit system, so each needs its own snapshot to show
  // that work on one left the other alone.
  const std::wstring before32 = SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey, KEY_WOW64_32KEY);
  const std::wstring before64 = SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey, KEY_WOW64_64KEY);

  ASSERT_EQ(RunTokenTool({"register"}).exitCode, 0);
  EXPECT_EQ(ReadString(kProviderKey, L"Image Path", KEY_WOW64_64KEY),
            ProgramDirectory() + L"velcsp.dll");
  EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey, KEY_WOW64_32KEY), before32);
  const std::string module32Narrow(module32.begin(), module32.end());
  const ToolRun registered32 = RunTokenTool({"register", module32Narrow});
  ASSERT_EQ(registered32.exitCode, 0) << registered32.err;
  EXPECT_NE(registered32.out.find("for 32-bit programs"), std::string::npos);
  EXPECT_EQ(ReadString(kProviderKey, L"Image Path", KEY_WOW64_32KEY), module32);
  // Both registrations stand side by side under the same key name, each view naming its own
  // module.
  EXPECT_EQ(ReadString(kProviderKey, L"Image Path", KEY_WOW64_64KEY),
            ProgramDirectory() + L"velcsp.dll");

  EXPECT_EQ(RunTokenTool({"unregister", module32Narrow}).exitCode, 0);
  EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey, KEY_WOW64_32KEY), before32);
  // Still different from the start: removing the 32-bit registration has not taken the 64-bit one
  // with it.
  EXPECT_NE(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey, KEY_WOW64_64KEY), before64);
  EXPECT_EQ(RunTokenTool({"unregister"}).exitCode, 0);
  EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey, KEY_WOW64_64KEY), before64);
  // A file that is no module for these machines registers nothing.
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  // GetTempPathW ends the folder with a backslash, so the name follows directly.
  const std::wstring text = std::wstring(folder) + L"velcsp-not-a-module.dll";
  HANDLE file = CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // The 15 characters begin with the MZ signature of an executable and have no headers after it,
  // so a look at the first two bytes would not be enough to refuse the file.
  WriteFile(file, "MZ, but no more", 15, &written, nullptr);
  // Opened with no sharing, the file could not be read by the tool while this handle was open.
  CloseHandle(file);
  const ToolRun refused = RunTokenTool({"register", std::string(text.begin(), text.end())});
  DeleteFileW(text.c_str());
  // Exit code 1 is for a file that was refused, apart from the 2 that the first test gets for the
  // argument "extra".
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("not a module"), std::string::npos) << refused.err;
  EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey, KEY_WOW64_32KEY), before32);
  EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey, KEY_WOW64_64KEY), before64);
}

// The entry points advapi32 looks up, in the order of their ordinals 100-124.
const char* const kStandardNames[] = {
    "AcquireContext", "ReleaseContext",  "GetProvParam", "SetProvParam", "GenKey",
    "GetUserKey",     "DestroyKey",      "SetKeyParam",  "GetKeyParam",  "DuplicateKey",
    "DeriveKey",      "ImportKey",       "ExportKey",    "CreateHash",   "DestroyHash",
    "HashData",       "HashSessionKey",  "SetHashParam", "GetHashParam", "DuplicateHash",
    "SignHash",       "VerifySignature", "Encrypt",      "Decrypt",      "GenRandom"};

// Holds the module loaded in this process for the length of one test, with a service of its own
// behind it.
class ModuleRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service has to run before the library is loaded, because the module connects to it as it
    // starts.
    ASSERT_TRUE(service_.Start());
    module_ = LoadLibraryW((ProgramDirectory() + L"velcsp.dll").c_str());
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no module. Unloading here comes
    // before the service_ member is destroyed.
    if (module_ != nullptr) FreeLibrary(module_);
  }
  // Takes a name, or an ordinal cast to a pointer, as GetProcAddress does.
  FARPROC Export(const char* name) const { return GetProcAddress(module_, name); }

  DevsvcProcess service_;
  HMODULE module_ = nullptr;
};

// Looks each function up in three ways, by CP name, by Vel_CP name and by ordinal, and expects one
// address.
TEST_F(ModuleRegistrationTest, StandardNamesAreTheSameFunctionsAtStableOrdinals) {
  WORD ordinal = 100;
  for (const char* name : kStandardNames) {
    const std::string standard = std::string("CP") + name;
    const FARPROC function = Export(standard.c_str());
    ASSERT_NE(function, nullptr) << standard;
    EXPECT_EQ(function, Export(("Vel_" + standard).c_str())) << standard;
    // A pointer value with nothing above its low 16 bits is taken as an ordinal. The count moves
    // with the names: AcquireContext is 100, and GenRandom, the 25th, is 124.
    EXPECT_EQ(function, Export(reinterpret_cast<const char*>(static_cast<ULONG_PTR>(ordinal++))))
        << standard;
  }
  // The two registration exports follow directly on the 25 entry points, at 125 and 126.
  EXPECT_EQ(Export("DllRegisterServer"), Export(reinterpret_cast<const char*>(ULONG_PTR{125})));
  EXPECT_EQ(Export("DllUnregisterServer"), Export(reinterpret_cast<const char*>(ULONG_PTR{126})));
}

TEST_F(ModuleRegistrationTest, DllRegisterServerNamesTheModuleItself) {
  using Register = HRESULT(WINAPI*)();
  // Through the generic function type, which any function pointer may take.
  const auto registerServer =
      reinterpret_cast<Register>(reinterpret_cast<void (*)()>(Export("DllRegisterServer")));
  const auto unregisterServer =
      reinterpret_cast<Register>(reinterpret_cast<void (*)()>(Export("DllUnregisterServer")));
  ASSERT_NE(registerServer, nullptr);
  ASSERT_NE(unregisterServer, nullptr);
  const std::wstring before = SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey);
  ASSERT_EQ(registerServer(), S_OK);
  wchar_t path[MAX_PATH] = {};
  // Asks for the path of the loaded module; a null handle would give the test program's path
  // instead.
  GetModuleFileNameW(module_, path, MAX_PATH);
  // No view is given: module and test share a process, so both use the view of the same bits.
  EXPECT_EQ(ReadString(kProviderKey, L"Image Path"), path);
  EXPECT_EQ(ReadDword(kProviderKey, L"Type"), 1u);
  EXPECT_EQ(ReadDword(kProviderKey, L"SigInFile"), 0u);
  EXPECT_EQ(unregisterServer(), S_OK);
  EXPECT_EQ(unregisterServer(), S_OK) << "unregistering twice is no failure";
  EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey), before);
}
}  // namespace
}  // namespace vel::e2e
