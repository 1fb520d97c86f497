// Context acquisition: the context's software container and exchange pair,
// the search for the token that holds the key container, and the creation
// and deletion of key sets.
#pragma once
#include <cstdint>

#include "provider/records.h"

namespace vel {
constexpr char kDefaultContainerName[] = "Orlo_Online_Bank_Cert";
constexpr int kLongestContainerName = 64;
constexpr char kSoftwareContainerName[] = "Vel_CSP_CONTAINER_SOFT";
constexpr int kSoftwareContainerVariants = 100;  // the name, then _1 ... _99

// How a software container is opened; the system's software provider in the
// module, a stand-in that refuses some names in tests.
using SoftwareAcquirer = bool (*)(const char* container, const char* provider,
                                  std::uint32_t flags, SoftwareHandle* context);

// The first container of the three providers that can be opened (or made),
// and its exchange pair (made and self-tested when missing). 0 or the error.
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
