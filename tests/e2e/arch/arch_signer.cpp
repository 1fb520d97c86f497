// A banking program of either build's bits, as the mixed e2e test starts it:
// acquires the provider by its name through advapi32 alone, exports the key
// set's signature key, and signs the transaction text with SHA-1 and with
// MD5, each behind the real PIN dialog (answered by the test's robot).
//   arch_signer.exe OUTDIR
// writes OUTDIR\public.blob, data.txt, sha1.sig and md5.sig (signatures as
// CryptoAPI gives them, least significant byte first). Exit code 0 on success.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
constexpr char kProvider[] = "Quen Cryptographic Service Provider v2.0.0";
const std::string kTransaction =
    "SH SN IN SI|\"1\";\"Payee\";\"-\";\"Shop\";|\"1\";\"Amount\";\"-\";\"100.00\";|";

using Bytes = std::vector<BYTE>;

int Failed(const char* step) {
  std::fprintf(stderr, "arch_signer (%u-bit): %s failed (0x%08lX)\n",
               static_cast<unsigned>(8 * sizeof(void*)), step,
               static_cast<unsigned long>(GetLastError()));
  return 1;
}

bool WriteBytes(const std::string& path, const BYTE* bytes, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

bool SignatureKeyBlob(HCRYPTPROV provider, Bytes* blob) {
  HCRYPTKEY key = 0;
  if (!CryptGetUserKey(provider, AT_SIGNATURE, &key)) return false;
  DWORD length = 0;
  bool exported = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &length) != FALSE;
  if (exported) {
    blob->resize(length);
    exported = CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob->data(), &length) != FALSE;
  }
  CryptDestroyKey(key);
  return exported;
}

bool Sign(HCRYPTPROV provider, ALG_ID algorithm, Bytes* signature) {
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(provider, algorithm, 0, 0, &hash)) return false;
  DWORD length = 128;
  signature->assign(length, 0);
  const bool signedHash =
      CryptHashData(hash, reinterpret_cast<const BYTE*>(kTransaction.data()),
                    static_cast<DWORD>(kTransaction.size()), 0) &&
      CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature->data(), &length);
  CryptDestroyHash(hash);
  signature->resize(length);
  return signedHash;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: arch_signer.exe OUTDIR\n");
    return 2;
  }
  const std::string out = std::string(argv[1]) + "\\";
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContextA(&provider, nullptr, kProvider, PROV_RSA_FULL, 0))
    return Failed("CryptAcquireContextA by the provider's name");
  Bytes blob, sha1, md5;
  const bool done = SignatureKeyBlob(provider, &blob) && Sign(provider, CALG_SHA1, &sha1) &&
                    Sign(provider, CALG_MD5, &md5);
  const int result = done ? 0 : Failed("the key export or a signature");
  CryptReleaseContext(provider, 0);
  if (result != 0) return result;
  if (!WriteBytes(out + "public.blob", blob.data(), blob.size()) ||
      !WriteBytes(out + "data.txt", reinterpret_cast<const BYTE*>(kTransaction.data()),
                  kTransaction.size()) ||
      !WriteBytes(out + "sha1.sig", sha1.data(), sha1.size()) ||
      !WriteBytes(out + "md5.sig", md5.data(), md5.size()))
    return Failed("writing the files");
  std::printf("%u-bit program signed\n", static_cast<unsigned>(8 * sizeof(void*)));
  return 0;
}
