// Status words the simulated token answers with.
#pragma once

namespace sim {
constexpr int kSwOk = 0x9000;
constexpr int kSwEndOfFile = 0x6282;          // fewer bytes than asked: the file ended
constexpr int kSwTriesLeftBase = 0x63C0;      // 0x63Cx: x tries left
constexpr int kSwWrongLength = 0x6700;
constexpr int kSwSecurityNotSatisfied = 0x6982;
constexpr int kSwPinBlocked = 0x6983;
constexpr int kSwNoCurrentFile = 0x6986;
constexpr int kSwSmObjectsWrong = 0x6988;     // MAC, padding or objects of a protected command
constexpr int kSwWrongData = 0x6A80;
constexpr int kSwFileNotFound = 0x6A82;
constexpr int kSwNoSpace = 0x6A84;
constexpr int kSwWrongP1P2 = 0x6A86;
constexpr int kSwReferenceNotFound = 0x6A88;  // no such key reference or key
constexpr int kSwFileExists = 0x6A89;
constexpr int kSwOffsetOutside = 0x6B00;
constexpr int kSwWriteDoesNotFitBase = 0x6C00;  // 0x6Cxx: xx bytes would fit
constexpr int kSwUnknownInstruction = 0x6D00;
constexpr int kSwUnknownClass = 0x6E00;
}  // namespace sim
