// The system's certificate dialog and the export of a certificate file.
#include "tools/tokenmgr/cert_actions.h"

#include <commdlg.h>
#include <wincrypt.h>
// After wincrypt.h, which it needs.
#include <cryptuiapi.h>

#include <cwctype>

#include "tools/tokenmgr/message_box.h"
#include "tools/tokenmgr/texts.h"
#include "tools/tokentool/data_io.h"

namespace tokenmgr {
namespace {
// Shows a certificate in the system's dialog, or saves it to a file the user picks. An export runs
// in one line: a file name is made from the suggested one, the save dialog returns a path, the
// ending of that path decides between DER and PEM, and the bytes reach the disk through a
// temporary file. Each export that gets past the dialog ends with a message box, and a cancelled
// dialog ends silently.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
using ViewFunction = BOOL(WINAPI*)(PCCRYPTUI_VIEWCERTIFICATE_STRUCTW, BOOL*);

// cryptui.dll from the system folder, never from the search path.
ViewFunction FindViewFunction() {
  wchar_t path[MAX_PATH];
  const UINT length = GetSystemDirectoryW(path, MAX_PATH);
  // The 16 spare characters hold "\cryptui.dll", which is 12, and the terminator. The longest
  // folder accepted has 243 characters, which makes 256 of the 260 in the buffer.
  if (length == 0 || length >= MAX_PATH - 16) return nullptr;
  lstrcatW(path, L"\\cryptui.dll");
  // The library is not freed, because ViewCertificate keeps the returned pointer for the life of
  // the process.
  HMODULE library = LoadLibraryW(path);
  if (library == nullptr) return nullptr;
  return reinterpret_cast<ViewFunction>(
      reinterpret_cast<void*>(GetProcAddress(library, "CryptUIDlgViewCertificateW")));
}

// Only text is lowered, so tail has to be given in lower case: "A.PEM" ends with ".pem", but
// nothing would match ".PEM".
bool EndsWith(const std::wstring& text, const wchar_t* tail) {
  const std::size_t length = lstrlenW(tail);
  if (text.size() < length) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (std::towlower(text[text.size() - length + i]) != tail[i]) return false;
  return true;
}

// Characters a file name cannot hold become "_".
std::wstring FileNameOf(const std::wstring& name) {
  // An empty name becomes "certificate.cer", and "A/B: C" becomes "A_B_ C.cer".
  std::wstring file = name.empty() ? L"certificate" : name;
  for (wchar_t& c : file)
    if (c < 0x20 || std::wcschr(L"\\/:*?\"<>|", c) != nullptr) c = L'_';
  return file + L".cer";
}

// The filter list: two texts, their patterns, each ended by a zero.
std::wstring FilterList() {
  std::wstring filters = Text(kTextExportDer);
  filters.push_back(L'\0');
  filters += L"*.cer";
  filters.push_back(L'\0');
  filters += Text(kTextExportPem);
  filters.push_back(L'\0');
  filters += L"*.pem";
  filters.push_back(L'\0');
  // The list must end with two zeros. The last one pushed is the first of them, and the terminator
  // that c_str() supplies is the second.
  return filters;
}

bool AskForFile(HWND owner, const std::wstring& suggested, std::wstring* path) {
  wchar_t file[MAX_PATH] = {};
  // Cuts a long suggestion to 259 characters and a terminator, as the dialog edits this same
  // buffer in place.
  lstrcpynW(file, suggested.c_str(), MAX_PATH);
  const std::wstring filters = FilterList();
  OPENFILENAMEW dialog = {};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = filters.c_str();
  dialog.nFilterIndex = 1;
  dialog.lpstrFile = file;
  dialog.nMaxFile = MAX_PATH;
  dialog.lpstrDefExt = L"cer";
  // OFN_NOCHANGEDIR keeps the process's current folder as it was, even if the user browses
  // elsewhere.
  dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  if (!GetSaveFileNameW(&dialog)) return false;
  *path = file;
  // A name typed without its extension takes the chosen filter's.
  if (dialog.nFilterIndex == 2 && !EndsWith(*path, L".pem") && EndsWith(*path, L".cer"))
    path->replace(path->size() - 4, 4, L".pem");
  return true;
}

// 0, or the system's error.
DWORD WriteWhole(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  // The temporary file sits beside the target, and the target is replaced only once the data is
  // complete and flushed. A failed write therefore leaves an earlier export as it was.
  const std::wstring temporary = path + L".part";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  const bool complete =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size() && FlushFileBuffers(file);
  // Read before CloseHandle, which could change the last error.
  DWORD error = complete ? 0 : GetLastError();
  // The file was opened without sharing, so it has to be closed before it can be renamed.
  CloseHandle(file);
  if (complete && !MoveFileExW(temporary.c_str(), path.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    error = GetLastError();
  if (error != 0) DeleteFileW(temporary.c_str());
  return error;
}
}  // namespace

void ViewCertificate(HWND owner, const std::vector<std::uint8_t>& der) {
  // Looked up once, on the first call. A failed search is kept as well, so later calls show the
  // error message without trying again.
  static const ViewFunction view = FindViewFunction();
  PCCERT_CONTEXT certificate =
      CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
  if (view == nullptr || certificate == nullptr) {
    if (certificate != nullptr) CertFreeCertificateContext(certificate);
    ShowMessage(owner, Text(kTextViewFailed), MB_ICONERROR);
    return;
  }
  CRYPTUI_VIEWCERTIFICATE_STRUCTW parameters = {};
  parameters.dwSize = sizeof parameters;
  parameters.hwndParent = owner;
  // Installing from there would copy the certificate without its key.
  parameters.dwFlags = CRYPTUI_DISABLE_ADDTOSTORE;
  parameters.pCertContext = certificate;
  BOOL changed = FALSE;
  // The dialog only borrows the context, which is freed after the call returns.
  view(&parameters, &changed);
  CertFreeCertificateContext(certificate);
}

std::vector<std::uint8_t> ExportedBytes(const std::vector<std::uint8_t>& der,
                                        const std::wstring& path) {
  // The path decides, not the filter chosen in the dialog: "x.PEM" gets PEM text, and any other
  // ending gets the DER bytes unchanged.
  if (!EndsWith(path, L".pem")) return der;
  const std::string pem = tokentool::Pem("CERTIFICATE", der);
  return std::vector<std::uint8_t>(pem.begin(), pem.end());
}

void ExportCertificate(HWND owner, const std::vector<std::uint8_t>& der,
                       const std::wstring& suggestedName) {
  std::wstring path;
  // Cancelling the dialog returns here, before anything is written.
  if (!AskForFile(owner, FileNameOf(suggestedName), &path)) return;
  if (const DWORD error = WriteWhole(path, ExportedBytes(der, path)); error != 0)
    ShowMessage(owner, FormatText(kTextExportFailed, path.c_str(), static_cast<int>(error)),
                MB_ICONERROR);
  else
    ShowMessage(owner, FormatText(kTextExported, path.c_str()), MB_ICONINFORMATION);
}
}  // namespace tokenmgr
