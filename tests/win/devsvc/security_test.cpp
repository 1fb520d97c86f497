// Who devsvc.exe serves and who may reach what it keeps: the check of a module
// pipe instance's server, identification-only on the module's pipe, the
// owner-only descriptors of the control pipe, the token images and their
// folder, and a folder open to others that is never widened.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>

#include "sim/devsvc/control_client.h"
#include "sim/devsvc/pipe_server_check.h"
#include "sim/token/owner_only_descriptor.h"
#include "tests/e2e/common/devsvc_process.h"
#include "tests/win/devsvc/devsvc_run.h"
#include "tests/win/devsvc/module_pipe.h"

namespace {
using devsvctest::ModulePipe;
using simtest::Code;

// A SID from its text; freed with the object.
class Sid {
 public:
  explicit Sid(const std::wstring& text) { ConvertStringSidToSidW(text.c_str(), &sid_); }
  ~Sid() {
    if (sid_ != nullptr) LocalFree(sid_);
  }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

TEST(PipeServerCheckTest, OnlyThisUserAndTheServiceAccountsMayServeAModule) {
  const std::wstring self = sim::CurrentUserSid();
  ASSERT_FALSE(self.empty());
  const Sid current(self);
  const struct {
    const wchar_t* sid;
    bool allowed;
  } cases[] = {
      {L"S-1-5-18", true},                   // SYSTEM
      {L"S-1-5-19", true},                   // LocalService
      {L"S-1-5-20", true},                   // NetworkService
      {L"S-1-5-21-1-2-3-1001", false},       // another user
      {L"S-1-5-32-544", false},              // Administrators: a group, never a token user
      {L"S-1-1-0", false},                   // Everyone
      {L"S-1-5-7", false},                   // anonymous
  };
  EXPECT_TRUE(devsvc::IsAllowedServerUser(current.get(), current.get()));
  for (const auto& c : cases) {
    const Sid sid(c.sid);
    ASSERT_NE(sid.get(), nullptr) << c.sid;
    EXPECT_EQ(devsvc::IsAllowedServerUser(sid.get(), current.get()), c.allowed)
        << std::string(c.sid, c.sid + wcslen(c.sid));
  }
  EXPECT_FALSE(devsvc::IsAllowedServerUser(nullptr, current.get()));
  // Another user stays refused when this user's SID is unknown.
  const Sid other(L"S-1-5-21-1-2-3-1001");
  EXPECT_FALSE(devsvc::IsAllowedServerUser(other.get(), nullptr));
}

TEST(PipeServerCheckTest, AnInstanceOfThisProcessIsNamedAndAllowed) {
  const wchar_t name[] = L"\\\\.\\pipe\\velsim_server_check_test";
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 512, 512, 0,
                                   nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                              nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  const devsvc::ServerVerdict verdict = devsvc::CheckPipeServer(client);
  EXPECT_TRUE(verdict.allowed) << verdict.reason;
  EXPECT_EQ(verdict.processId, GetCurrentProcessId());
  CloseHandle(client);
  CloseHandle(server);
}

// The DACL of a descriptor grants this user full access and no one else
// anything. Wine shows a file's descriptor from its Unix mode, with SYSTEM
// beside the owner, so exactOne is asked of the pipe's descriptor alone.
void ExpectOwnerOnly(PSECURITY_DESCRIPTOR descriptor, PACL dacl, BYTE aceFlags, bool exactOne) {
  ASSERT_NE(dacl, nullptr) << "no DACL: everyone has access";
  if (exactOne) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    EXPECT_EQ(dacl->AceCount, 1);
  }
  const Sid self(sim::CurrentUserSid());
  const Sid system(L"S-1-5-18");
  bool userHasAll = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), aceFlags);
    const bool user = EqualSid(sid, self.get());
    EXPECT_TRUE(user || (!exactOne && EqualSid(sid, system.get()))) << "ACE " << i;
    userHasAll = userHasAll || (user && (allowed->Mask == GENERIC_ALL || allowed->Mask == FILE_ALL_ACCESS));
  }
  EXPECT_TRUE(userHasAll);
}

void ExpectFileOwnerOnly(const std::wstring& path, BYTE aceFlags) {
  SCOPED_TRACE(std::string(path.begin(), path.end()));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  ExpectOwnerOnly(descriptor, dacl, aceFlags, false);
  LocalFree(descriptor);
}

// A file's owner and access list as SDDL text.
std::wstring AccessText(const std::wstring& path) {
  const SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return L"";
  wchar_t* text = nullptr;
  std::wstring result;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts,
                                                           &text, nullptr)) {
    result = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  return result;
}

class DevsvcSecurityTest : public ::testing::Test {
 protected:
  DevsvcSecurityTest() : service_(vel::e2e::DevsvcOptions{{}, 1, {}, 20000}) {}
  void SetUp() override { ASSERT_TRUE(service_.Start()) << "devsvc.exe did not start"; }

  vel::e2e::DevsvcProcess service_;
};

// The level at which a server thread acts for its pipe's client after one
// read; SecurityAnonymous when it cannot impersonate at all.
SECURITY_IMPERSONATION_LEVEL ImpersonationLevel(HANDLE server) {
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  if (!ImpersonateNamedPipeClient(server)) return level;
  HANDLE token = nullptr;
  DWORD size = 0;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size);
    CloseHandle(token);
  }
  RevertToSelf();
  return level;
}

// Whether this system holds a client to the level it asked for (Wine lets a
// server impersonate fully whatever the client asked).
bool IdentificationIsHonoured() {
  const wchar_t name[] = L"\\\\.\\pipe\\velsim_sqos_probe";
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 64, 64, 0, nullptr);
  HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  char byte = 1;
  DWORD moved = 0;
  WriteFile(client, &byte, 1, &moved, nullptr);
  ReadFile(server, &byte, 1, &moved, nullptr);
  const bool honoured = ImpersonationLevel(server) <= SecurityIdentification;
  CloseHandle(client);
  CloseHandle(server);
  return honoured;
}

TEST_F(DevsvcSecurityTest, TheModulesPipeServerCannotActAsTheService) {
  if (!IdentificationIsHonoured()) GTEST_SKIP() << "this system ignores the client's level";
  ModulePipe pipe;
  ASSERT_TRUE(pipe.Connect());
  ASSERT_TRUE(pipe.Transact(Code(3)).has_value());  // a server impersonates after a read
  EXPECT_LE(ImpersonationLevel(pipe.Handle()), SecurityIdentification);
  EXPECT_TRUE(pipe.Transact(Code(3)).has_value());  // the service goes on
}

TEST_F(DevsvcSecurityTest, TheControlPipeLetsInItsOwnerOnly) {
  HANDLE control = CreateFileW(devsvc::kControlPipeName, GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                               0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(control, INVALID_HANDLE_VALUE) << GetLastError();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(GetSecurityInfo(control, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor),
            ERROR_SUCCESS);
  ExpectOwnerOnly(descriptor, dacl, 0, true);
  LocalFree(descriptor);
  CloseHandle(control);
  EXPECT_EQ(service_.Control("list").value_or("").rfind("VEL USB Token 0", 0), 0u);
}

// A state folder the service creates itself, as the default one is.
TEST(DevsvcStateFolderTest, TokenImagesAndTheirFolderAreOwnerOnly) {
  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
  const std::wstring folder = std::wstring(temp) + L"velsim-private-" +
                              std::to_wstring(GetCurrentProcessId()) + L"\\tokens";
  {
    vel::e2e::DevsvcProcess service(vel::e2e::DevsvcOptions{{}, 1, {L"--state", folder}, 20000});
    ASSERT_TRUE(service.Start());
    ASSERT_EQ(service.Control("set-tries 0 1 4"), "ok");  // the image is written again
    // A restart finds the folder private and leaves it so.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
      if (run == 1) {
        ASSERT_TRUE(service.Restart());
      }
      ExpectFileOwnerOnly(folder, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
      ExpectFileOwnerOnly(folder + L"\\token0.img", 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(folder).parent_path(), ignored);
}

// A state folder that exists already and is open to other users is narrowed
// to this user where the system keeps an access list as set, and otherwise
// refused as it is: Wine turns a new list into Unix modes that give the group
// write access, so there the service must not touch it.
TEST(DevsvcStateFolderTest, AnOpenFolderIsNarrowedOrRefusedNeverWidened) {
  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
  const std::wstring folder =
      std::wstring(temp) + L"velsim-open-" + std::to_wstring(GetCurrentProcessId());
  // Everyone may read it, as a folder under a shared parent often may.
  const std::wstring open = L"D:(A;OICI;FA;;;" + sim::CurrentUserSid() + L")(A;OICI;0x1200a9;;;WD)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(open.c_str(), SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const BOOL created = CreateDirectoryW(folder.c_str(), &attributes);
  LocalFree(descriptor);
  ASSERT_TRUE(created);
  const std::wstring before = AccessText(folder);
  ASSERT_NE(before.find(L";;;WD)"), std::wstring::npos)
      << "the folder is not open: " << std::string(before.begin(), before.end());
  bool served = false;
  {
    vel::e2e::DevsvcProcess service(vel::e2e::DevsvcOptions{{}, 1, {L"--state", folder}, 20000});
    served = service.Start();
    if (served) ExpectFileOwnerOnly(folder, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  }
  if (!served) {
    const auto [code, output] =
        devsvctest::RunDevsvc(vel::e2e::ProgramDirectory() + L"devsvc.exe",
                              L"--tokens 1 --state \"" + folder + L"\"");
    EXPECT_EQ(code, 1u);
    const std::string name(folder.begin(), folder.end());
    EXPECT_NE(output.find("devsvc: the state folder " + name + " is open to other users"),
              std::string::npos)
        << output;
    EXPECT_EQ(AccessText(folder), before);
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a token image was made in it";
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}
}  // namespace
