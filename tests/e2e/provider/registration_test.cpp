// Registration: the provider key CryptoAPI looks a provider up by, written
// with the module's full path and removed without a trace, by tokentool and by
// the module's own DllRegisterServer; the standard entry point names.
#include <gtest/gtest.h>
#include <windows.h>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/provider/registry_snapshot.h"
#include "tests/e2e/tools/tool_process.h"

namespace vel::e2e {
namespace {
const std::wstring kProviderKey =
    std::wstring(kProvidersKey) + L"\\Quen Cryptographic Service Provider v2.0.0";

std::wstring ReadString(const std::wstring& key, const wchar_t* name) {
  wchar_t value[MAX_PATH] = {};
  DWORD size = sizeof value, type = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_SZ, &type, value, &size) !=
      ERROR_SUCCESS)
    return L"<missing>";
  return value;
}

DWORD ReadDword(const std::wstring& key, const wchar_t* name) {
  DWORD value = 0xFFFFFFFF, size = sizeof value;
  RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size);
  return value;
}

TEST(ProviderRegistrationTest, RegisterWritesTheKeyAndUnregisterLeavesTheRegistryAsItWas) {
  // Registration needs no device service: the module is not loaded.
  const std::wstring before = SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(before.find(L"Quen Cryptographic"), std::wstring::npos) << "left from an earlier run";

  const ToolRun registered = RunTokenTool({"register"});
  ASSERT_EQ(registered.exitCode, 0) << registered.err;
  EXPECT_NE(registered.out.find("registered"), std::string::npos);
  EXPECT_EQ(ReadString(kProviderKey, L"Image Path"), ProgramDirectory() + L"velcsp.dll");
  EXPECT_EQ(ReadDword(kProviderKey, L"Type"), 1u);
  EXPECT_EQ(ReadDword(kProviderKey, L"SigInFile"), 0u);
  // Registering again rewrites the same key.
  EXPECT_EQ(RunTokenTool({"register"}).exitCode, 0);

  const ToolRun removed = RunTokenTool({"unregister"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey), before);

  const ToolRun again = RunTokenTool({"unregister"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_NE(again.out.find("was not registered"), std::string::npos);
  EXPECT_EQ(RunTokenTool({"register", "extra"}).exitCode, 2);
}

// The entry points advapi32 looks up, in the order of their ordinals 100-124.
const char* const kStandardNames[] = {
    "AcquireContext", "ReleaseContext",  "GetProvParam", "SetProvParam", "GenKey",
    "GetUserKey",     "DestroyKey",      "SetKeyParam",  "GetKeyParam",  "DuplicateKey",
    "DeriveKey",      "ImportKey",       "ExportKey",    "CreateHash",   "DestroyHash",
    "HashData",       "HashSessionKey",  "SetHashParam", "GetHashParam", "DuplicateHash",
    "SignHash",       "VerifySignature", "Encrypt",      "Decrypt",      "GenRandom"};

class ModuleRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    module_ = LoadLibraryW((ProgramDirectory() + L"velcsp.dll").c_str());
    ASSERT_NE(module_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  FARPROC Export(const char* name) const { return GetProcAddress(module_, name); }

  DevsvcProcess service_;
  HMODULE module_ = nullptr;
};

TEST_F(ModuleRegistrationTest, StandardNamesAreTheSameFunctionsAtStableOrdinals) {
  WORD ordinal = 100;
  for (const char* name : kStandardNames) {
    const std::string standard = std::string("CP") + name;
    const FARPROC function = Export(standard.c_str());
    ASSERT_NE(function, nullptr) << standard;
    EXPECT_EQ(function, Export(("Vel_" + standard).c_str())) << standard;
    EXPECT_EQ(function, Export(reinterpret_cast<const char*>(static_cast<ULONG_PTR>(ordinal++))))
        << standard;
  }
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
  GetModuleFileNameW(module_, path, MAX_PATH);
  EXPECT_EQ(ReadString(kProviderKey, L"Image Path"), path);
  EXPECT_EQ(ReadDword(kProviderKey, L"Type"), 1u);
  EXPECT_EQ(ReadDword(kProviderKey, L"SigInFile"), 0u);
  EXPECT_EQ(unregisterServer(), S_OK);
  EXPECT_EQ(unregisterServer(), S_OK) << "unregistering twice is no failure";
  EXPECT_EQ(SnapshotRegistryTree(HKEY_LOCAL_MACHINE, kProvidersKey), before);
}
}  // namespace
}  // namespace vel::e2e
