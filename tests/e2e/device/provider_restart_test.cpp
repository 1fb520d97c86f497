// A program that holds a provider context while devsvc.exe is killed: the
// next signature, after the service was started again, works in the same
// module with its PIN dialog; with no service coming back it fails, and the
// program's next context after a later start signs again.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/common/devsvc_process.h"
#include "tests/e2e/ui/robot.h"
#include "ui/resource_ids.h"

namespace vel::e2e {
namespace {
using Handle = std::uintptr_t;
// Sign hashes this text without its closing NUL, hence the sizeof minus one there.
constexpr char kTransaction[] = "SH SN IN SI|\"1\";\"Payee\";\"-\";\"Shop\";|";
constexpr char kPin[] = "123456";

// The provider functions are reached only through these pointers. Their signatures have to match
// the module's exports by hand, because the cast in Resolve hides any mismatch from the compiler.
struct Provider {
  BOOL(WINAPI* Acquire)(Handle*, const char*, DWORD, void*);
  BOOL(WINAPI* Release)(Handle, DWORD);
  BOOL(WINAPI* SetProvParam)(Handle, DWORD, const BYTE*, DWORD);
  BOOL(WINAPI* GenKey)(Handle, ALG_ID, DWORD, Handle*);
  BOOL(WINAPI* GetUserKey)(Handle, DWORD, Handle*);
  BOOL(WINAPI* DestroyKey)(Handle, Handle);
  BOOL(WINAPI* CreateHash)(Handle, ALG_ID, Handle, DWORD, Handle*);
  BOOL(WINAPI* HashData)(Handle, Handle, const BYTE*, DWORD, DWORD);
  BOOL(WINAPI* DestroyHash)(Handle, Handle);
  BOOL(WINAPI* SignHash)(Handle, Handle, DWORD, const wchar_t*, DWORD, BYTE*, DWORD*);
  BOOL(WINAPI* VerifySignature)(Handle, Handle, const BYTE*, DWORD, Handle, const wchar_t*, DWORD);
};

// The pointer type is deduced from the field passed in, so a call names only the export. A missing
// export leaves the field null.
template <typename Function>
void Resolve(HMODULE module, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

class ProviderRestart : public ::testing::Test {
 protected:
  // The service has to be running before the module is loaded, since the load needs it. A fatal
  // assertion here only leaves Load, so each test wraps the call in ASSERT_NO_FATAL_FAILURE to
  // stop as well.
  void Load(const wchar_t* waitMs) {
    ASSERT_TRUE(service_.Start());
    SetEnvironmentVariableW(L"VELCSP_DEVICE_WAIT_MS", waitMs);
    module_ = LoadLibraryW((ProgramDirectory() + L"velcsp.dll").c_str());
    ASSERT_NE(module_, nullptr) << GetLastError();
    Resolve(module_, "Vel_CPAcquireContext", &api_.Acquire);
    Resolve(module_, "Vel_CPReleaseContext", &api_.Release);
    Resolve(module_, "Vel_CPSetProvParam", &api_.SetProvParam);
    Resolve(module_, "Vel_CPGenKey", &api_.GenKey);
    Resolve(module_, "Vel_CPGetUserKey", &api_.GetUserKey);
    Resolve(module_, "Vel_CPDestroyKey", &api_.DestroyKey);
    Resolve(module_, "Vel_CPCreateHash", &api_.CreateHash);
    Resolve(module_, "Vel_CPHashData", &api_.HashData);
    Resolve(module_, "Vel_CPDestroyHash", &api_.DestroyHash);
    Resolve(module_, "Vel_CPSignHash", &api_.SignHash);
    Resolve(module_, "Vel_CPVerifySignature", &api_.VerifySignature);
    ASSERT_NE(api_.VerifySignature, nullptr);
    // The key set with its signature pair, made without a dialog.
    Handle setup = 0;
    // CRYPT_SILENT rules out a dialog, so the PIN has to be set on the context before GenKey needs
    // it.
    ASSERT_TRUE(api_.Acquire(&setup, nullptr, CRYPT_NEWKEYSET | CRYPT_SILENT, nullptr))
        << std::hex << GetLastError();
    ASSERT_TRUE(api_.SetProvParam(setup, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(kPin), 0));
    Handle key = 0;
    ASSERT_TRUE(api_.GenKey(setup, AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
    // Only the handles go away here. The key pair stays in the key set, where the contexts from
    // Acquire find it.
    api_.DestroyKey(setup, key);
    api_.Release(setup, 0);
  }
  // Contexts are released while the module is still loaded, because the api_ pointers lead into
  // its code. The service, a member, outlives both steps.
  void TearDown() override {
    for (Handle context : contexts_) api_.Release(context, 0);
    if (module_ != nullptr) FreeLibrary(module_);
  }

  // Returns 0 on failure and leaves the last error for the caller to print. A context that was
  // acquired is recorded, so TearDown releases it even when the test stops early.
  Handle Acquire() {
    Handle context = 0;
    if (!api_.Acquire(&context, nullptr, 0, nullptr)) return 0;
    contexts_.push_back(context);
    return context;
  }

  // Signs the transaction text in the context, the PIN typed into the dialog
  // if one shows: 0 when the signature verifies, else the failure's error.
  DWORD Sign(Handle context, bool* dialogShown) {
    *dialogShown = false;
    Handle hash = 0;
    // A failure here returns before the robot starts, so dialogShown stays false.
    if (!api_.CreateHash(context, CALG_SHA1, 0, 0, &hash) ||
        !api_.HashData(context, hash, reinterpret_cast<const BYTE*>(kTransaction),
                       sizeof kTransaction - 1, 0))
      return GetLastError();
    // 128 bytes hold the signature of a 1024-bit RSA key (128 * 8). The length passes the buffer
    // size in and brings the signature's size back.
    BYTE signature[128] = {};
    DWORD length = sizeof signature;
    DWORD error = 0;
    // The first callback works the dialog while the second is blocked in SignHash. The error is
    // read inside the second one because the last error belongs to the calling thread.
    RunWithRobot(
        [&](DWORD thread) {
          // No dialog is a valid outcome, not a failure of the helper: the flag stays false and
          // the test judges it.
          HWND dialog = WaitForDialog(thread, nullptr);
          if (dialog == nullptr) return;
          *dialogShown = true;
          TypeCharacters(GetDlgItem(dialog, IDC_PIN_FIELD), kPin);
          PostButton(dialog, IDOK);
          WaitForClose(dialog);
        },
        [&] {
          if (!api_.SignHash(context, hash, AT_SIGNATURE, nullptr, 0, signature, &length))
            error = GetLastError();
        });
    Handle key = 0;
    if (error == 0 && api_.GetUserKey(context, AT_SIGNATURE, &key)) {
      // The same hash object serves for the check, so the signature is tested against exactly the
      // data that was signed.
      if (!api_.VerifySignature(context, hash, signature, length, key, nullptr, 0))
        error = GetLastError();
      api_.DestroyKey(context, key);
    }
    // The result is already held in error, so whatever this call does to the last error doesn't
    // matter.
    api_.DestroyHash(context, hash);
    return error;
  }

  DevsvcProcess service_;
  HMODULE module_ = nullptr;
  Provider api_{};
  std::vector<Handle> contexts_;
};

// One context handle is used on both sides of the restart. Sign clears the flag each time, so the
// second dialog check can't pass on the first signature's result.
TEST_F(ProviderRestart, TheContextSignsAgainWithItsDialogAfterTheServiceStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(Load(L"20000"));
  const Handle context = Acquire();
  ASSERT_NE(context, 0u) << std::hex << GetLastError();
  bool dialog = false;
  ASSERT_EQ(Sign(context, &dialog), 0u);
  EXPECT_TRUE(dialog);
  ASSERT_TRUE(service_.Restart());
  EXPECT_EQ(Sign(context, &dialog), 0u);
  EXPECT_TRUE(dialog) << "the signature after the restart showed no PIN dialog";
}

// The wait is 2000 ms here, against 20000 in the test above, because this signature has to sit it
// out with no service.
TEST_F(ProviderRestart, WithNoServiceTheSignatureFailsAndALaterContextSigns) {
  ASSERT_NO_FATAL_FAILURE(Load(L"2000"));
  const Handle context = Acquire();
  ASSERT_NE(context, 0u);
  service_.Stop();
  bool dialog = false;
  // The constant is a signed HRESULT while Sign returns a DWORD, hence the cast.
  EXPECT_EQ(Sign(context, &dialog), static_cast<DWORD>(SCARD_E_NO_SMARTCARD));
  EXPECT_FALSE(dialog);
  ASSERT_TRUE(service_.Start());
  // The first context is left alone and stays in contexts_ until TearDown; only the new one has to
  // sign.
  const Handle later = Acquire();
  ASSERT_NE(later, 0u) << std::hex << GetLastError();
  EXPECT_EQ(Sign(later, &dialog), 0u);
  EXPECT_TRUE(dialog);
}
}  // namespace
}  // namespace vel::e2e
