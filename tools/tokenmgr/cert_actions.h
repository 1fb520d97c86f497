// What the customer does with one certificate of the token: see it in the
// system's certificate dialog, or save it as a .cer (DER) or .pem file.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tokenmgr {
// Modal over the owner; tells the customer when the system has no dialog.
void ViewCertificate(HWND owner, const std::vector<std::uint8_t>& der);
// Asks for the file (suggesting the name), then writes it whole or not at
// all: a temporary file beside it, renamed over the target.
void ExportCertificate(HWND owner, const std::vector<std::uint8_t>& der,
                       const std::wstring& suggestedName);
// The certificate as the file's extension asks: PEM for ".pem", else DER.
std::vector<std::uint8_t> ExportedBytes(const std::vector<std::uint8_t>& der,
                                        const std::wstring& path);
}  // namespace tokenmgr
