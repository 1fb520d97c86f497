// tokentool register / unregister: the provider key CryptoAPI looks a provider
// up by, written with the module's full path and removed without a trace.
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
}  // namespace
}  // namespace vel::e2e
