// Secure messaging: the session record, wrapping of a plain command into a
// protected one, and unwrapping and MAC check of a protected response.
#pragma once
#include <cstdint>

#include "support/api.h"

// Outside callers build this record for the exported CAPDUtoSM: nine 32-bit
// words in the 32-bit module, in this order.
struct SmSession {
  std::int32_t Reserved0;
  std::int32_t PaddingIndicator;  // 1 or 0x81: encrypt data into a tag 87 object
  std::int32_t SmClaBits;
  std::int32_t CommandCase;       // 1 MAC only, 2 Le, 3 data, 4 data and Le
  std::int32_t Reserved1;
  std::uint8_t* Iv;               // first 8 bytes: IV of every CBC and MAC
  std::uint8_t* KeyCopy;
  std::uint8_t* SessionKey;       // 16 bytes: K1, K2
  std::int32_t MacPrefix;         // 1: an 8-byte zero block starts every MAC input
};

namespace vel {
// Values of CommandCase.
constexpr int kSmCaseMacOnly = 1;
constexpr int kSmCaseLe = 2;
constexpr int kSmCaseData = 3;
constexpr int kSmCaseDataLe = 4;

// Errors of the wrapping and unwrapping.
constexpr int kSmFailed = -1;          // unknown case, failed cipher, no room, short command
constexpr int kSmZeroLength = -2;      // CAPDUtoSM: Lc/Le byte 0 ; Unwrap: no MAC object
constexpr int kSmBadPadding = -3;
constexpr int kSmBadMacLength = -6;
constexpr int kSmMacMismatch = -7;
constexpr int kSmNoStatus = -10;

// Position of the one-byte tag in the response, stepping over other objects, or -1.
int FindSmObject(const std::uint8_t* response, int start, int tag, int length);

// Unwraps a protected response (SW1 SW2 of the transport already removed).
// output may be the response buffer; it receives the data then the two bytes
// of the protected status; outputCapacity bounds every write.
// Returns the protected status word or a negative error.
int UnwrapSmResponse(const SmSession* session, int transportStatus, const std::uint8_t* response,
                     int length, std::uint8_t* output, int outputCapacity, int* dataLength);
}  // namespace vel

// Wraps the plain command of length bytes into output (which may be the
// command buffer, of 288 bytes); the command is never written. A command
// shorter than its header, its Lc or Le byte and the data its Lc announces is
// refused with -1. Returns the length to send or a negative error.
VEL_API int VEL_WINAPI CAPDUtoSM(SmSession* session, std::uint8_t* command, int length,
                                 std::uint8_t* output);
