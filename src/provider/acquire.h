// Context acquisition: the context's software container and exchange pair,
// the search for the token that holds the key container, and the creation
// and deletion of key sets.
#pragma once
#include <cstdint>
#include <string>

#include "provider/capi_values.h"
#include "provider/records.h"

namespace vel {
constexpr char kDefaultContainerName[] = "Orlo_Online_Bank_Cert";
constexpr int kLongestContainerName = 64;
constexpr char kSoftwareContainerName[] = "Vel_CSP_CONTAINER_SOFT";
constexpr int kSoftwareContainerVariants = 100;  // the name, then _1 ... _99

// The software providers a context's container is opened in, in this order:
// the AES provider, where the system has it, also does SHA-2 and AES; the
// others are the delegates of systems before it.
struct SoftwareProvider {
  const char* name;
  std::uint32_t type;
};
inline constexpr SoftwareProvider kSoftwareProviders[] = {
    {"Microsoft Enhanced RSA and AES Cryptographic Provider", kProvRsaAes},
    {"Microsoft Strong Cryptographic Provider", kProvRsaFull},
    {"Microsoft Enhanced Cryptographic Provider v1.0", kProvRsaFull},
    {"Microsoft Base Cryptographic Provider v1.0", kProvRsaFull},
};

// The software container's name of a variant (0: the name alone, n: "_n").
inline std::string SoftwareContainer(int variant) {
  if (variant == 0) return kSoftwareContainerName;
  return std::string(kSoftwareContainerName) + "_" + std::to_string(variant);
}

// How a software container is opened; the system's software provider in the
// module, a stand-in that refuses some names in tests.
using SoftwareAcquirer = bool (*)(const char* container, const char* provider,
                                  std::uint32_t type, std::uint32_t flags,
                                  SoftwareHandle* context);

// The first container that can be opened (or made) in the software
// providers, the AES provider first, and its exchange pair (made and
// self-tested when missing). 0 or the error.
std::uint32_t AcquireSoftwareProvider(ProviderContext& context, SoftwareAcquirer acquire);

// Every name a program gives, and none, reaches the one key set the
// provider serves: the container kDefaultContainerName. Only a deletion
// names a container by its own name.

// The search of an acquisition without a key-set flag: the first token that
// holds the key container. 0; SCARD_E_NO_SMARTCARD when no token is listed,
// NTE_BAD_KEYSET when none holds it, NTE_FAIL when the tokens cannot be read.
std::uint32_t BindToContainer(ProviderContext& context);
// The key container made on the token the user chooses; NTE_EXISTS (and
// nothing changed) when that token holds it already.
std::uint32_t CreateKeySet(ProviderContext& context);
// The named container deleted from the first token that holds it, and the
// contexts on it torn down; NTE_BAD_KEYSET when no token holds it.
std::uint32_t DeleteKeySet(const char* containerName);
}  // namespace vel
