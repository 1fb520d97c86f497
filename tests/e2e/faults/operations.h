// The token operations of the fault table: what each needs on the token
// first, the call itself, and how the token reads afterwards. An interrupted
// operation must leave the token reading as before it or as after it, never
// as something in between that a later listing or acquisition takes for real.
#pragma once
#include <string>

#include "tests/e2e/faults/fault_rig.h"

namespace vel::e2e {
struct Operation {
  const char* name;
  int apdus;  // the APDUs of an undisturbed run, as the trace counts them
  // The APDU whose answer completes the operation: a token pulled after it
  // leaves a success. The last one, but for the provider's operations, which
  // release their context after it.
  int completedAfter;
  // Puts on the token what the operation works on; runs with the PIN cached.
  bool (*prepare)(FaultRig&);
  int (*run)(FaultRig&);
  // Empty when the token reads as before or as after the operation; else what is wrong.
  std::string (*misread)(FaultRig&);
  // The operation's effect is on the token; null for operations that change nothing.
  bool (*done)(FaultRig&);
};

bool PrepareNothing(FaultRig&);
bool PrepareVictim(FaultRig&);
bool PrepareOlderCertificate(FaultRig&);
bool PrepareOlderExchangeKey(FaultRig&);
bool PrepareSignatureKey(FaultRig&);
bool PrepareExchangeKey(FaultRig&);

int CreateContainer(FaultRig&);
int DeleteContainer(FaultRig&);
int WriteCertificate(FaultRig&);
int GenerateKeyPair(FaultRig&);
int ImportKey(FaultRig&);
int Sign(FaultRig&);
int Decrypt(FaultRig&);
int SignThroughProvider(FaultRig&);
int DecryptThroughProvider(FaultRig&);

std::string CreationMisread(FaultRig&);
std::string DeletionMisread(FaultRig&);
std::string CertificateMisread(FaultRig&);
std::string GeneratedKeyMisread(FaultRig&);
std::string ImportedKeyMisread(FaultRig&);
std::string ContainersUnchanged(FaultRig&);

bool Created(FaultRig&);
bool Deleted(FaultRig&);
bool CertificateWritten(FaultRig&);
bool KeyGenerated(FaultRig&);
bool KeyImported(FaultRig&);

inline constexpr Operation kContainerCreation{"container creation", 9, 9, PrepareNothing,
                                              CreateContainer, CreationMisread, Created};
inline constexpr Operation kContainerDeletion{"container deletion", 41, 41, PrepareVictim,
                                              DeleteContainer, DeletionMisread, Deleted};
inline constexpr Operation kCertificateWriting{"certificate writing", 22, 22, PrepareNothing,
                                               WriteCertificate, CertificateMisread,
                                               CertificateWritten};
inline constexpr Operation kCertificateRewriting{"certificate rewriting", 17, 17,
                                                 PrepareOlderCertificate, WriteCertificate,
                                                 CertificateMisread, CertificateWritten};
inline constexpr Operation kKeyGeneration{"key generation", 25, 25, PrepareNothing,
                                          GenerateKeyPair, GeneratedKeyMisread, KeyGenerated};
inline constexpr Operation kKeyImport{"key import", 36, 36, PrepareNothing, ImportKey,
                                      ImportedKeyMisread, KeyImported};
inline constexpr Operation kKeyReimport{"key reimport", 24, 24, PrepareOlderExchangeKey,
                                        ImportKey, ImportedKeyMisread, KeyImported};
inline constexpr Operation kSigning{"signing", 11, 11, PrepareSignatureKey, Sign,
                                    ContainersUnchanged, nullptr};
inline constexpr Operation kDecryption{"decryption", 11, 11, PrepareExchangeKey, Decrypt,
                                       ContainersUnchanged, nullptr};
// The same private-key operations through the provider's entry points, each
// on a silent context of its own that is given the PIN (acquisition, PIN,
// hash or key, the operation, release).
inline constexpr Operation kProviderSigning{"provider signing", 34, 32, PrepareSignatureKey,
                                            SignThroughProvider, ContainersUnchanged, nullptr};
inline constexpr Operation kProviderDecryption{"provider decryption", 45, 43,
                                               PrepareExchangeKey, DecryptThroughProvider,
                                               ContainersUnchanged, nullptr};
}  // namespace vel::e2e
