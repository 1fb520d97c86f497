// Transaction text signed through the module's provider entry points, as a
// CryptoAPI program signs it: the PIN dialog shows its lines (with
// --pin-stdin the PIN is given to a silent context instead, as a batch
// signer gives it). Only the key set the provider serves can sign so.
#pragma once
#include "tools/tokentool/crypto.h"
#include "tools/tokentool/token_access.h"

namespace tokentool {
// Signs text with the signature key of the key set on the chosen token; the
// signature most significant byte first. kExitOk, or the exit code with the
// reason on stderr (kExitRefused for what the provider cannot sign with the
// lines shown, before any PIN is asked for).
int SignThroughProvider(const LockedToken& token, const Options& options, const HashSpec& spec,
                        const PublicKey& containerKey, const Bytes& text, Bytes* signature);
}  // namespace tokentool
