// The tool's commands. Each takes the loaded module and the parsed options and
// returns the process exit code (outcome.h).
#pragma once
#include "tools/tokentool/crypto.h"
#include "tools/tokentool/token_access.h"

namespace tokentool {
int CommandList(const ModuleApi& api, const Options& options);
int CommandContainers(const ModuleApi& api, const Options& options);
int CommandInfo(const ModuleApi& api, const Options& options);
int CommandTries(const ModuleApi& api, const Options& options);
int CommandRandom(const ModuleApi& api, const Options& options);

int CommandVerifyUser(const ModuleApi& api, const Options& options);
int CommandVerifySo(const ModuleApi& api, const Options& options);
int CommandChangeUser(const ModuleApi& api, const Options& options);
int CommandChangeSo(const ModuleApi& api, const Options& options);

int CommandCreateContainer(const ModuleApi& api, const Options& options);
int CommandDeleteContainer(const ModuleApi& api, const Options& options);
int CommandGenKey(const ModuleApi& api, const Options& options);

int CommandExportPublicKey(const ModuleApi& api, const Options& options);
int CommandImportCert(const ModuleApi& api, const Options& options);
int CommandExportCert(const ModuleApi& api, const Options& options);

int CommandPropagate(const ModuleApi& api, const Options& options);
int CommandUnpropagate(const ModuleApi& api, const Options& options);

// Registration as the provider CryptoAPI loads by name (the module beside
// the tool, or the one given); no module needed.
int CommandRegister(const Options& options);
int CommandUnregister(const Options& options);
int CommandDeleteSoftwareKeys(const ModuleApi& api, const Options& options);
// The install folder's access list, for the installer; no module needed.
int CommandProtectFolder(const ModuleApi& api, const Options& options);
// The module's log folder for support: on, off, show; no module needed.
int CommandLog(const ModuleApi& api, const Options& options);

int CommandSign(const ModuleApi& api, const Options& options);
int CommandVerify(const ModuleApi& api, const Options& options);

// The key of the pair's public-key file: kExitOk, kExitNotFound when the
// container has no such key pair, or the failure's exit code.
int ReadContainerKey(const LockedToken& token, const ContainerRecord& record, bool exchange,
                     PublicKey* key);
// The named container and the key of its pair: kExitOk, or the exit code of
// the failure, told on stderr (a container without that pair among them).
int ReadNamedContainerKey(const LockedToken& token, const std::string& name, bool exchange,
                          ContainerRecord* record, PublicKey* key);
// The DER certificate of the pair: kExitOk, kExitNotFound when the container
// holds none, or the failure's exit code.
int ReadContainerCertificate(const LockedToken& token, const ContainerRecord& record,
                             bool exchange, Bytes* der);
}  // namespace tokentool
