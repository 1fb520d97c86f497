// sign and verify: the data's hash (chosen by --hash) in a PKCS #1 v1.5
// block, signed by the token's private key of the container's signature pair
// and checked against its public-key file with the software provider.
// Transaction text goes through the provider, so that its PIN dialog shows
// the lines; plain data is signed by the token's private-key operation.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "provider/transaction.h"
#include "tools/tokentool/commands.h"
#include "tools/tokentool/provider_sign.h"
#include "tools/tokentool/user_pin.h"

namespace tokentool {
namespace {
// Both commands read the input, bring it to GBK and hash it before they lock a token. CommandSign
// then lets the provider's parser choose the signer: text it can show goes to SignThroughProvider,
// text it cannot show whole is refused, and other data goes to SignOnToken. Whichever signer ran,
// the signature must pass SoftwareHash::Verify with the container's key before it is written.
// CommandVerify makes the same check on a signature read from a file.
constexpr std::size_t kLargestInput = 64u * 1024 * 1024;
// A 1024-bit signature is 128 bytes, or 256 hexadecimal digits, so this bounds the read and still
// leaves ample room for line breaks.
constexpr std::size_t kLargestSignatureFile = 4096;
constexpr unsigned kGbkCodePage = 936;

// GBK text for the token: as given, or converted from UTF-8.
int ReadText(const Options& options, Bytes* text) {
  if (options.in.empty()) return Fail(kExitUsage, "--in FILE (or --in - for standard input) is needed");
  if (!ReadInput(options.in, kLargestInput, text))
    return Fail(kExitFailure, "cannot read %s", options.in.c_str());
  const char* bytes = reinterpret_cast<const char*>(text->data());
  // ReadInput stops at kLargestInput, 67,108,864 bytes, so the size fits the int that the
  // conversion functions take.
  const int length = static_cast<int>(text->size());
  if (options.encoding == "gbk") {
    // Only a test: with no output buffer the call counts characters, and MB_ERR_INVALID_CHARS
    // makes it return 0 for bytes that are not valid GBK. Empty input would give 0 too, hence the
    // length test in front. Invalid bytes bring a warning and are kept, so binary data can be
    // signed under this encoding.
    if (length > 0 &&
        MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, bytes, length, nullptr, 0) == 0)
      Warn("the data is not GBK text (for UTF-8 text use --encoding utf8); it is sent as it is");
    return kExitOk;
  }
  // Strict decoding: one invalid sequence makes the count 0. Empty input also gives 0, so the next
  // test asks for length > 0 and lets it through as empty text.
  const int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, length, nullptr, 0);
  if (length > 0 && wideLength == 0) return Fail(kExitFailure, "%s is not UTF-8 text", options.in.c_str());
  std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes, length, wide.data(), wideLength);
  BOOL lost = FALSE;
  // lost is set when a character has no GBK form and a default character would take its place; the
  // hash would then cover text other than the user's. Two common Chinese characters, six bytes in
  // UTF-8, become two wide characters and then four bytes of GBK.
  const int gbkLength = WideCharToMultiByte(kGbkCodePage, 0, wide.data(), wideLength, nullptr, 0,
                                            nullptr, &lost);
  Bytes gbk(static_cast<std::size_t>(gbkLength));
  WideCharToMultiByte(kGbkCodePage, 0, wide.data(), wideLength, reinterpret_cast<char*>(gbk.data()),
                      gbkLength, nullptr, &lost);
  if (lost) return Fail(kExitFailure, "%s has characters that GBK cannot hold", options.in.c_str());
  text->swap(gbk);
  return kExitOk;
}

// When read is given, the converted text is handed over by swap, so the caller holds exactly the
// bytes that were hashed. CommandSign needs them for the verdict and for the provider;
// CommandVerify passes nothing. options.hash must be a name FindHash knows by now, as the result
// is dereferenced.
int HashInput(const Options& options, SoftwareHash* hash, Bytes* read = nullptr) {
  Bytes text;
  if (const int status = ReadText(options, &text); status != kExitOk) return status;
  if (!hash->Compute(*FindHash(options.hash), text))
    return Fail(kExitFailure, "the software provider cannot hash with %s (error %lu)",
                options.hash.c_str(), static_cast<unsigned long>(GetLastError()));
  Note("%s of %zu bytes of GBK text (%s)", options.hash.c_str(), text.size(),
       options.encoding == "gbk" ? "sent as read" : "converted from UTF-8");
  if (read != nullptr) read->swap(text);
  return kExitOk;
}

// What the provider makes of the bytes as one hashed text.
vel::TransactionVerdict TransactionVerdictOf(const Bytes& text) {
  // The parser needs a place for the lines it finds, but only its verdict is used, and the record
  // is freed on return.
  const auto lines = std::make_unique<TransactionInfo>();
  return vel::ParseTransactionText(text.data(), text.size(), lines.get());
}

// Plain data: its PKCS #1 block signed by the token's private-key operation,
// behind the plain PIN dialog.
int SignOnToken(const LockedToken& token, const Options& options, const ContainerRecord& record,
                const SoftwareHash& hash, Bytes* signature) {
  const ModuleApi& api = token.Api();
  // Checked before UserPin is created, so a module without this export fails before anyone has to
  // give a PIN.
  if (!HasExport(api.TokenRsaPrivate, "TokenRsaPrivate")) return kExitFailure;
  Bytes block = hash.SignatureBlock(vel::kRsaBlockSize);
  std::reverse(block.begin(), block.end());  // the token takes it least significant byte first
  UserPin pin(token, options);
  if (pin.Status() != kExitOk) return pin.Status();
  std::uint8_t output[vel::kRsaOutputCapacity] = {};
  int outputLength = 0;
  const int result = pin.Run([&] {
    return api.TokenRsaPrivate(token.Handle(), record.SignPrivate.Path, record.SignPrivate.Length,
                               record.SignKeyNumber, block.data(), vel::kRsaBlockSize, output,
                               &outputLength, nullptr, 0);
  });
  if (result != vel::kTokenOk) return pin.Failed("the token did not sign");
  // The reversal below takes a full block from output, so with a shorter result it would take in
  // bytes the token did not write.
  if (outputLength != vel::kRsaBlockSize)
    return Fail(kExitFailure, "the token's signature has %d bytes", outputLength);
  // Turns the token's least significant byte first output into the most significant first order
  // that Verify and the written file use. The range starts at the block's last byte and ends at
  // its first, so 01 02 03 would be stored as 03 02 01.
  signature->assign(std::make_reverse_iterator(output + vel::kRsaBlockSize),
                    std::make_reverse_iterator(output));
  return kExitOk;
}
}  // namespace

// Hashing and the verdict come before the token is locked, so bad input ends the command without
// touching it. One SoftwareHash serves the whole run: SignOnToken builds its block from it, and
// the final check uses it again.
int CommandSign(const ModuleApi& api, const Options& options) {
  SoftwareHash hash;
  Bytes text;
  if (const int status = HashInput(options, &hash, &text); status != kExitOk) return status;
  const vel::TransactionVerdict verdict = TransactionVerdictOf(text);
  if (verdict == vel::TransactionVerdict::Unshowable)
    return Fail(kExitRefused,
                "the data is transaction text that the PIN dialog cannot show whole; not signed");

  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  ContainerRecord record = {};
  PublicKey key;
  // The literal false selects the signature pair, to match SignPrivate and SignKeyNumber in
  // SignOnToken; CommandVerify passes options.exchange in the same place. key is what the finished
  // signature is checked against.
  if (const int status = ReadNamedContainerKey(token, options.arguments[0], false, &record, &key);
      status != kExitOk)
    return status;
  Bytes signature;
  // SignThroughProvider is given the text and the kind of hash, SignOnToken the finished hash.
  // Both must leave the signature most significant byte first, because the check below is the same
  // for either.
  if (verdict == vel::TransactionVerdict::Shown) {
    Note("transaction text: signed through the provider, %s",
         options.pinStdin ? "the PIN given to it from standard input"
                          : "its PIN dialog showing the lines");
    if (const int status =
            SignThroughProvider(token, options, *FindHash(options.hash), key, text, &signature);
        status != kExitOk)
      return status;
  } else if (const int status = SignOnToken(token, options, record, hash, &signature);
             status != kExitOk) {
    return status;
  }
  // A signature that does not match the public key is never handed out.
  if (!hash.Verify(key, signature))
    return Fail(kExitFailure, "the token's signature does not verify with the container's key");
  if (!WriteOutput(options.out, Encode(options.format, signature)))
    return Fail(kExitFailure, "cannot write %s", options.out.c_str());
  Note("signed; the signature verifies with the container's public key");
  return kExitOk;
}

// The signature file is decoded first, the data hashed next and the token locked last, so a bad
// file is reported without needing a token. A signature that does not match ends in
// kExitBadSignature, not in the kExitFailure of unreadable input, so scripts can tell the two
// apart.
int CommandVerify(const ModuleApi& api, const Options& options) {
  if (options.signature.empty()) return Fail(kExitUsage, "--signature FILE is needed");
  Bytes file;
  Bytes signature;
  if (!ReadInput(options.signature, kLargestSignatureFile, &file) ||
      !Decode(options.format, file, &signature))
    return Fail(kExitFailure, "%s holds no %s signature", options.signature.c_str(),
                options.format.c_str());
  SoftwareHash hash;
  if (const int status = HashInput(options, &hash); status != kExitOk) return status;
  LockedToken token(api, options.token);
  if (token.Status() != kExitOk) return token.Status();
  ContainerRecord record = {};
  PublicKey key;
  if (const int status =
          ReadNamedContainerKey(token, options.arguments[0], options.exchange, &record, &key);
      status != kExitOk)
    return status;
  if (!hash.Verify(key, signature))
    return Fail(kExitBadSignature, "the signature does not verify");
  std::printf("signature verified\n");
  return kExitOk;
}
}  // namespace tokentool
