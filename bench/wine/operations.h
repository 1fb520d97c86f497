// The provider operations of the APDU budget, written once over a table of
// CryptoSPI calls: velbench makes them through advapi32 over devsvc.exe, and
// bench_inprocess makes the same calls straight into the module's code with
// the simulated token in its own process, which gives their limit.
#pragma once
#include <windows.h>
// wincrypt.h needs the types of windows.h first.
#include <wincrypt.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace bench {
using Handle = std::uintptr_t;

// The calls, each TRUE/FALSE with the last error as CryptoAPI gives them.
struct Spi {
  bool (*acquire)(const char* container, DWORD flags, Handle* provider);
  bool (*release)(Handle provider);
  bool (*setProvParam)(Handle provider, DWORD parameter, const BYTE* data);
  bool (*getProvParam)(Handle provider, DWORD parameter, BYTE* data, DWORD* length, DWORD flags);
  bool (*genKey)(Handle provider, ALG_ID algorithm, DWORD flags, Handle* key);
  bool (*getUserKey)(Handle provider, DWORD keySpec, Handle* key);
  bool (*destroyKey)(Handle provider, Handle key);
  bool (*setKeyParam)(Handle provider, Handle key, DWORD parameter, const BYTE* data);
  bool (*getKeyParam)(Handle provider, Handle key, DWORD parameter, BYTE* data, DWORD* length);
  bool (*createHash)(Handle provider, ALG_ID algorithm, Handle* hash);
  bool (*hashData)(Handle provider, Handle hash, const BYTE* data, DWORD length);
  bool (*signHash)(Handle provider, Handle hash, DWORD keySpec, BYTE* signature, DWORD* length);
  bool (*destroyHash)(Handle provider, Handle hash);
  bool (*encrypt)(Handle provider, Handle key, BYTE* data, DWORD* length, DWORD bufferLength);
  bool (*decrypt)(Handle provider, Handle key, BYTE* data, DWORD* length);
  bool (*genRandom)(Handle provider, DWORD length, BYTE* buffer);
  // The key set removed from the token through the module's token exports,
  // under the PIN, so that CRYPT_NEWKEYSET can make it again.
  bool (*deleteKeySet)();
  // The next PIN dialog is answered with the PIN; null where no dialog can
  // be answered (the operations that need one are left out then).
  void (*answerPinDialog)();
};

// What the operations work on: a silent context on the key set with a
// signature pair that has a certificate and an exchange pair, and a block
// the software provider encrypted for the exchange pair.
struct Session {
  const Spi* spi = nullptr;
  Handle context = 0;
  Handle signatureKey = 0;
  Handle exchangeKey = 0;
  std::vector<BYTE> ciphertext;
  Handle acquired = 0;  // what an acquisition gave, released after it
  int signatures = 0;   // made so far, so that each signs other data
};

struct Operation {
  const char* name;
  int apdusBefore;  // before one presence proof served a whole entry point
  const char* goal;
  bool needsDialog;
  int entryPoints;            // the provider's entry points it calls
  int iterations;             // per repetition
  bool (*prepare)(Session&);  // before each run: neither timed nor traced
  bool (*run)(Session&);
  bool (*finish)(Session&);  // after each run: neither timed nor traced
};

// CRYPT_NEWKEYSET, which leaves an empty key set: measured before the session
// is set up, and before any private-key operation of the process, so that the
// PIN cached for the deletion serves it.
const Operation& NewKeySetOperation();
// The others, on the session.
const std::vector<Operation>& SessionOperations();

// How a program counts what an operation sends: begin clears the count and
// turns the trace on, end reads it (APDUs, and the device requests of every
// kind where they are seen; else -1) and turns it off again.
struct Figure {
  double us = -1;
  double besideUs = -1;  // the median of the work run beside each timed run
  int apdus = -1;
  int requests = -1;
};
struct Tally {
  void (*begin)();
  void (*end)(Figure* figure);
};
// One counted run, then the operation's iterations timed without the trace:
// their median, with the counts of the first (every run sends the same). us
// stays -1 when a run fails. Beside, when given, is timed next to every timed
// run (after it, and before it every other time), so that a baseline meets
// the conditions the operation met.
Figure MeasureOperation(const Operation& operation, Session& session, const Tally& tally,
                        const std::function<void()>& beside = {});

// The key set (made when missing), a silent context on it given the PIN, its
// two pairs generated, a certificate for the signature pair and the
// ciphertext; false when a step fails.
bool SetUpSession(const Spi& spi, Session* session);
void EndSession(Session* session);
}  // namespace bench
