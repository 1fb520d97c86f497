/* Signs a transaction text with the token's key through CryptoAPI alone and
   verifies the signature: the provider is reached by its name, the bank's key
   set is opened (or made on a blank token), and CryptSignHash shows the PIN
   dialog with the transaction's lines before the token signs.
   Build: cc sign_transaction.c -ladvapi32 (a 32-bit or 64-bit Windows program). */
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PROVIDER "Quen Cryptographic Service Provider v2.0.0"

static int Fail(const char* step) {
  fprintf(stderr, "%s failed: 0x%08lX\n", step, (unsigned long)GetLastError());
  return 1;
}

/* The bank's key set: opened where it is, made where no token holds it. */
static BOOL OpenKeySet(HCRYPTPROV* provider) {
  if (CryptAcquireContextA(provider, NULL, PROVIDER, PROV_RSA_FULL, 0)) return TRUE;
  if (GetLastError() != (DWORD)NTE_BAD_KEYSET) return FALSE;
  return CryptAcquireContextA(provider, NULL, PROVIDER, PROV_RSA_FULL, CRYPT_NEWKEYSET);
}

/* The signature pair on the token, generated on first use (PIN dialog). */
static BOOL SignatureKey(HCRYPTPROV provider, HCRYPTKEY* key) {
  if (CryptGetUserKey(provider, AT_SIGNATURE, key)) return TRUE;
  if (GetLastError() != (DWORD)NTE_NO_KEY) return FALSE;
  return CryptGenKey(provider, AT_SIGNATURE, 0, key);
}

static BOOL HashText(HCRYPTPROV provider, const char* text, HCRYPTHASH* hash) {
  return CryptCreateHash(provider, CALG_SHA_256, 0, 0, hash) &&
         CryptHashData(*hash, (const BYTE*)text, (DWORD)strlen(text), 0);
}

int main(void) {
  /* Payee:Shop and Amount:100.00 are shown; the item marked 0 is a note. */
  const char text[] =
      "SH SN IN SI|\"1\";\"Payee\";\"-\";\"Shop\";|\"0\";\"Memo\";\"-\";\"invoice 42\";|"
      "\"1\";\"Amount\";\"-\";\"100.00\";|";
  HCRYPTPROV provider = 0;
  HCRYPTKEY key = 0;
  HCRYPTHASH hash = 0, check = 0;
  BYTE* signature = NULL;
  DWORD length = 0;
  int result = 1;

  if (!OpenKeySet(&provider)) return Fail("CryptAcquireContext");
  if (!SignatureKey(provider, &key)) {
    result = Fail("the signature key");
  } else if (!HashText(provider, text, &hash)) {
    result = Fail("hashing the transaction");
  } else if (!CryptSignHashA(hash, AT_SIGNATURE, NULL, 0, NULL, &length) ||
             (signature = (BYTE*)malloc(length)) == NULL ||
             !CryptSignHashA(hash, AT_SIGNATURE, NULL, 0, signature, &length)) {
    /* NTE_FAIL: the PIN dialog was cancelled or the token refused;
       NTE_BAD_DATA: the text cannot be shown whole; SCARD_E_NO_SMARTCARD:
       the token was pulled. */
    result = Fail("CryptSignHash");
  } else if (!HashText(provider, text, &check) ||
             !CryptVerifySignatureA(check, signature, length, key, NULL, 0)) {
    result = Fail("CryptVerifySignature");
  } else {
    printf("signed and verified: %lu bytes\n", (unsigned long)length);
    result = 0;
  }
  free(signature);
  if (check != 0) CryptDestroyHash(check);
  if (hash != 0) CryptDestroyHash(hash);
  if (key != 0) CryptDestroyKey(key);
  CryptReleaseContext(provider, 0);
  return result;
}
