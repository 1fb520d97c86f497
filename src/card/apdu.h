// APDU exchange and the card commands of the token. Builders return a status
// word, or a negative number (-1 refused before sending or no status word,
// other values from the secure-messaging steps). A null session sends plainly.
#pragma once
#include <cstdint>

#include "card/sm.h"
#include "support/api.h"

namespace vel {
int TransmitApdu(DeviceHandle handle, const std::uint8_t* command, int length,
                 std::uint8_t* response, int* dataLength);
// How many exchanges of the calling thread brought no status word (the device
// request failed or the token did not answer): a token may have gone since
// the count was last read.
unsigned UnansweredExchanges();

int SelectFile(DeviceHandle handle, int p1, const std::uint8_t* data, int length, int p2,
               SmSession* session);
int SelectMasterFile(DeviceHandle handle, SmSession* session);
int SelectFileId(DeviceHandle handle, const std::uint8_t* fileId, SmSession* session);
int SelectPath(DeviceHandle handle, const std::uint8_t* path, int length, SmSession* session);
int CreateFile(DeviceHandle handle, const std::uint8_t* fcp, int length, SmSession* session);
int CreateBinaryFile(DeviceHandle handle, const std::uint8_t* fileId, int size, SmSession* session);
int CreatePrivateKeyFile(DeviceHandle handle, const std::uint8_t* fileId, int modulusBits,
                         int accessA, int accessB, SmSession* session);
int CreatePublicKeyFile(DeviceHandle handle, const std::uint8_t* fileId, int modulusBits,
                        SmSession* session);
int ReadBinary(DeviceHandle handle, int offset, std::uint8_t* destination, int length,
               SmSession* session);
int UpdateBinary(DeviceHandle handle, int offset, const std::uint8_t* data, int length,
                 SmSession* session);
int DeleteFile(DeviceHandle handle, int p1, const std::uint8_t* fileId, SmSession* session);
int GenerateKeyPair(DeviceHandle handle, const std::uint8_t* publicFileId,
                    const std::uint8_t* privateFileId, int keyByte, SmSession* session);
int GetChallenge(DeviceHandle handle, std::uint8_t* destination, int length, SmSession* session);
int SetSecurityEnvironment(DeviceHandle handle, int p2, int keyReference, const std::uint8_t* data,
                           int length, int leadByte, SmSession* session);
int VerifyPin(DeviceHandle handle, int keyReference, const std::uint8_t* pin, int length,
              SmSession* session);
int PerformSecurityOperation(DeviceHandle handle, int keyReference, const std::uint8_t* input,
                             int length, std::uint8_t* output, int* outputLength,
                             SmSession* session);
int WritePinObject(DeviceHandle handle, int keyReference, const std::uint8_t* data, int length,
                   SmSession* session);

// Upper-case hex of count bytes plus a zero byte; returns 2 * count (0 for count <= 0).
int BytesToHex(const std::uint8_t* source, char* destination, int count);

// One GET CHALLENGE of 8 bytes whose answer is dropped: true when the token
// behind the handle answers it with 0x9000.
bool ProveTokenPresent(DeviceHandle handle);

// The most random bytes one GetTokenRandom fetches (4097 GET CHALLENGEs);
// callers that want more ask again.
constexpr int kMaxTokenRandom = 65536;
// Random bytes from the token: 0, kNteNoMemory, or kNteFail (also for a
// length outside 0 to kMaxTokenRandom).
int GetTokenRandom(DeviceHandle handle, std::uint8_t* destination, int length);
}  // namespace vel

VEL_API int VEL_WINAPI VelKa_ChangePIN(DeviceHandle handle, int keyReference,
                                       const std::uint8_t* oldPin, int oldLength,
                                       const std::uint8_t* newPin, int newLength,
                                       SmSession* session);
// text receives 16 hex characters and a zero byte (at least 17 bytes).
VEL_API int VEL_WINAPI VelKa_GetSn(DeviceHandle handle, int p2, char* text, SmSession* session);
