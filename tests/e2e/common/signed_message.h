// CryptSignMessage as a program that signs with a certificate calls it: one
// text, the signer's certificate carried in the message.
#pragma once
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <string_view>

namespace vel::e2e {
class MessageSigning {
 public:
  // The certificate and the text must outlive the object.
  MessageSigning(PCCERT_CONTEXT certificate, const char* hashOid, std::string_view text);
  MessageSigning(const MessageSigning&) = delete;
  MessageSigning& operator=(const MessageSigning&) = delete;

  // One call of CryptSignMessage: a size query when message is nullptr.
  BOOL Sign(BYTE* message, DWORD* size);

 private:
  PCCERT_CONTEXT certificate_;
  CRYPT_SIGN_MESSAGE_PARA parameters_ = {};
  const BYTE* content_;
  DWORD contentSize_;
};
}  // namespace vel::e2e
