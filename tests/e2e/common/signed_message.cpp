#include "tests/e2e/common/signed_message.h"

#include "tests/e2e/common/user_store.h"

namespace vel::e2e {
MessageSigning::MessageSigning(PCCERT_CONTEXT certificate, const char* hashOid,
                               std::string_view text)
    : certificate_(certificate),
      content_(reinterpret_cast<const BYTE*>(text.data())),
      contentSize_(static_cast<DWORD>(text.size())) {
  parameters_.cbSize = sizeof parameters_;
  parameters_.dwMsgEncodingType = kCertEncoding;
  parameters_.pSigningCert = certificate_;
  parameters_.HashAlgorithm.pszObjId = const_cast<char*>(hashOid);
  parameters_.cMsgCert = 1;
  parameters_.rgpMsgCert = &certificate_;
}

BOOL MessageSigning::Sign(BYTE* message, DWORD* size) {
  return CryptSignMessage(&parameters_, FALSE, 1, &content_, &contentSize_, message, size);
}
}  // namespace vel::e2e
