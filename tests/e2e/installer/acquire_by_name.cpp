// Acquires the provider by its registered name through advapi32 alone and
// prints the name it reports: proof that a program anywhere finds the
// installed module. Exit code 0 on success.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>

int main() {
  const char provider[] = "Quen Cryptographic Service Provider v2.0.0";
  HCRYPTPROV context = 0;
  if (!CryptAcquireContextA(&context, nullptr, provider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    std::fprintf(stderr, "CryptAcquireContextA failed: 0x%08lX\n",
                 static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  char name[128] = {};
  DWORD length = sizeof name;
  const BOOL named = CryptGetProvParam(context, PP_NAME, reinterpret_cast<BYTE*>(name), &length, 0);
  CryptReleaseContext(context, 0);
  if (!named) {
    std::fprintf(stderr, "PP_NAME failed: 0x%08lX\n", static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::printf("%s\n", name);
  return 0;
}
