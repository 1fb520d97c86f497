// What the main window shows of a token's containers and certificates: the
// rows of the certificate list, the fields of the one selected, whether the
// certificates are in the user's store, and the answer to a store request.
#pragma once
#include <windows.h>
// After windows.h, which it needs.
#include <commctrl.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/tokenmgr/cert_decode.h"
#include "tools/tokenmgr/module_worker.h"

namespace tokenmgr {
// A text of the token (device names, serials, container names) as shown:
// in the system's code page, as the module reads it.
std::wstring Widen(const std::string& text);

// One row: a key pair of a container, or a container without any.
struct CertRow {
  int container;
  int pair;                          // 0 signature, 1 exchange, -1 none
  std::vector<std::wstring> cells;   // container, key pair, holder, valid until, state
  std::optional<Validity> validity;  // with a readable certificate
  bool usable = false;               // a certificate that programs can use through the provider
  bool registered = false;           // and in the user's store, bound to the token's key
};
using CertRows = std::vector<CertRow>;
// The rows, with the user's store looked at for each usable certificate.
CertRows CertRowsOf(const TokenDetails& details, const CivilTime& now);

struct CertFields {
  std::wstring subject, issuer, validity, thumbprint, registered;
};
// The fields of the row's certificate; empty without one.
CertFields FieldsOf(const TokenDetails& details, const CertRow& row);

// The message box text of a store request's end.
std::wstring StoreReplyText(const StoreReply& reply);

// The state column in red for an expired certificate and in amber for one
// that expires soon: the custom-draw answer for the list.
LRESULT PaintValidity(NMLVCUSTOMDRAW& draw, const CertRows& rows);
}  // namespace tokenmgr
