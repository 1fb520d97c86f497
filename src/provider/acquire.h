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

// The search of an acquisition without a key-set flag: mode A (no name
// given: the first token with any container, else the default container
// made on the first token) or mode B (the default container). 0 or the error.
std::uint32_t BindToContainer(ProviderContext& context, bool nameGiven);
std::uint32_t CreateKeySet(ProviderContext& context);
std::uint32_t DeleteKeySet(const char* containerName);
}  // namespace vel
