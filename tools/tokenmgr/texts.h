// The manager's texts in the module's three languages: the language chosen
// as the module chooses it, and lookups by base number (texts.inc).
#pragma once
#include <string>

namespace tokenmgr {
enum class Language { kSimplifiedChinese = 1, kTraditionalChinese = 2, kEnglish = 3 };

// The module's rule: 1028 and 3076 give traditional Chinese, 2052
// simplified Chinese, every other locale English.
Language LanguageForLocale(unsigned long localeId);
// Fixed once at start, from the system default locale.
void SetLanguage(Language language);
Language CurrentLanguage();

// The text of the base number in the current language; empty for a number
// without text.
std::wstring Text(int base);
// The text as a format, with int and const wchar_t* arguments in the order
// its specifiers give.
std::wstring FormatText(int base, ...);

// Base numbers.
enum TextId : int {
  kTextTitle = 1101,
  kTextTokens,
  kTextColumnSerial,
  kTextColumnDevice,
  kTextPinGroup,
  kTextUserPin,
  kTextSoPin,
  kTextChangePin,
  kTextAdvanced,
  kTextChangeSoPin,
  kTextCertGroup,
  kTextColumnContainer,
  kTextColumnKeyPair,
  kTextColumnIssuedTo,
  kTextColumnValidUntil,
  kTextColumnState,
  kTextSubject,
  kTextIssuer,
  kTextValidity,
  kTextThumbprint,
  kTextRegistered,
  kTextView,
  kTextExport,
  kTextRegister,
  kTextUnregister,
  kTextClose,

  kTextTriesOf = 1130,
  kTextTries,
  kTextTriesUnknown,
  kTextPinInUse,
  kTextPinDefault,
  kTextPinBlocked,
  kTextPinBlockedContact,
  kTextBlocked,
  kTextSignature = 1140,
  kTextExchange,
  kTextNoKeyPair,
  kTextNoCertificate,
  kTextCertValid,
  kTextCertExpiresIn,
  kTextCertExpiresTomorrow,
  kTextCertExpiresToday,
  kTextCertExpired,
  kTextCertNotYetValid,
  kTextValidRange,
  kTextYes,
  kTextNo,
  kTextCertUnreadable,

  kTextConnecting = 1160,
  kTextReading,
  kTextReadingContainer,
  kTextNoToken,
  kTextTokenCount,
  kTextOneToken,
  kTextNoService,
  kTextTokenUnreadable,
  kTextChanging,
  kTextStoreWorking,

  kTextNoServiceMessage = 1170,
  kTextModuleMissing,
  kTextDefaultPinPrompt,
  kTextPinChanged,
  kTextWrongPin,
  kTextWrongPinLastTry,
  kTextBlockedMessage,
  kTextBlockedMessageContact,
  kTextRemovedDuringChange,
  kTextRemoved,
  kTextChangeFailed,
  kTextCurrentPinLength,
  kTextNewPinLength,
  kTextPinMismatch,
  kTextPinSame,
  kTextRegisteredCount,
  kTextRegisteredOne,
  kTextUnregisteredCount,
  kTextUnregisteredOne,
  kTextNothingToRegister,
  kTextNothingRegistered,
  kTextStoreFailed,
  kTextExportFailed,
  kTextExportDer,
  kTextExportPem,
  kTextViewFailed,
  kTextExported,
  kTextChangeFailedPlain,

  kTextChangeUserTitle = 1200,
  kTextChangeSoTitle,
  kTextTokenLabel,
  kTextCurrentPin,
  kTextNewPin,
  kTextNewPinAgain,
  kTextPinHint,
  kTextOk,
  kTextCancel,
};
}  // namespace tokenmgr
