// Certificate fields through crypt32.
#include "tools/tokenmgr/cert_decode.h"

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <string>

namespace tokenmgr {
namespace {
// Turns certificate bytes into the plain CertFacts the program shows, and converts between Windows
// times and CivilTime. DecodeCertificate opens a crypt32 context, copies names, times and hash out
// of it through the helpers here, and frees it, so the result holds no pointer into crypt32's
// memory. CivilTime has no seconds, so they are dropped on the way in and are zero on the way
// back.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The common name first, as people read a name.
constexpr DWORD kNameForm = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;

// The first call measures, the second writes. The count includes the terminating null, so 1 means
// an empty name and the last character is cut off at the end.
std::wstring NameText(CERT_NAME_BLOB* name) {
  const DWORD length = CertNameToStrW(X509_ASN_ENCODING, name, kNameForm, nullptr, 0);
  if (length <= 1) return std::wstring();
  std::wstring text(length, L'\0');
  CertNameToStrW(X509_ASN_ENCODING, name, kNameForm, text.data(), length);
  text.resize(length - 1);
  return text;
}

CivilTime FromSystemTime(const SYSTEMTIME& time) {
  return {time.wYear, time.wMonth, time.wDay, time.wHour, time.wMinute};
}

SYSTEMTIME ToSystemTime(const CivilTime& time) {
  SYSTEMTIME system = {};
  system.wYear = static_cast<WORD>(time.year);
  system.wMonth = static_cast<WORD>(time.month);
  system.wDay = static_cast<WORD>(time.day);
  system.wHour = static_cast<WORD>(time.hour);
  system.wMinute = static_cast<WORD>(time.minute);
  return system;
}

bool FromFileTime(const FILETIME& file, CivilTime* time) {
  SYSTEMTIME system;
  if (!FileTimeToSystemTime(&file, &system)) return false;
  *time = FromSystemTime(system);
  return true;
}
}  // namespace

// Gives nothing either when a validity time or the hash can't be read; empty names are accepted.
std::optional<CertFacts> DecodeCertificate(const std::vector<std::uint8_t>& der) {
  PCCERT_CONTEXT certificate =
      CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()));
  if (certificate == nullptr) return std::nullopt;
  CertFacts facts;
  CERT_INFO* info = certificate->pCertInfo;
  facts.subject = NameText(&info->Subject);
  facts.issuer = NameText(&info->Issuer);
  wchar_t simple[256] = {};
  CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, simple, 256);
  facts.issuedTo = simple;
  // In: the room in the array. Out: the bytes written, which must again be 20.
  DWORD size = static_cast<DWORD>(facts.sha1.size());
  const bool complete = FromFileTime(info->NotBefore, &facts.notBefore) &&
                        FromFileTime(info->NotAfter, &facts.notAfter) &&
                        CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID,
                                                          facts.sha1.data(), &size) &&
                        size == facts.sha1.size();
  // No return may come between opening the context and this line, or the context leaks; that is
  // why the result is judged afterwards.
  CertFreeCertificateContext(certificate);
  if (!complete) return std::nullopt;
  return facts;
}

CivilTime NowUtc() {
  SYSTEMTIME now;
  GetSystemTime(&now);
  return FromSystemTime(now);
}

CivilTime LocalTime(const CivilTime& utc) {
  const SYSTEMTIME universal = ToSystemTime(utc);
  SYSTEMTIME local;
  // The null zone means the system's current one. If the conversion fails, the UTC time is shown
  // unchanged.
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &universal, &local)) return utc;
  return FromSystemTime(local);
}
}  // namespace tokenmgr
