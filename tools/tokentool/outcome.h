// Exit codes of the tool and the one-line messages that go with them.
#pragma once

namespace tokentool {
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;      // any other failure; the message names it
constexpr int kExitUsage = 2;        // wrong command line
constexpr int kExitNoService = 3;    // the device service is not running
constexpr int kExitNoToken = 4;      // no token, no such token, or it was removed
constexpr int kExitWrongPin = 5;     // the PIN was refused; tries are left
constexpr int kExitPinBlocked = 6;   // the PIN is blocked
constexpr int kExitNotFound = 7;     // no such container, key pair or certificate
constexpr int kExitCancelled = 8;    // the PIN dialog was cancelled
constexpr int kExitExists = 9;       // the container or key pair exists already
constexpr int kExitBadSignature = 10;  // verify: the signature does not match
constexpr int kExitForeignKey = 11;    // import-cert: the certificate's key is not the container's
constexpr int kExitDirectoryFull = 12;  // create-container: the token holds 8 containers already
constexpr int kExitRefused = 13;       // sign: transaction text the provider cannot sign with its lines

// "tokentool: " and the formatted text on stderr as one line; returns code.
int Fail(int code, const char* format, ...) __attribute__((format(gnu_printf, 2, 3)));
// "tokentool: warning: " and the text on stderr.
void Warn(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
// "tokentool: " and the text on stderr: what the tool is doing or has done.
void Note(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
}  // namespace tokentool
