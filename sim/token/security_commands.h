// The token's security commands: VERIFY, CHANGE REFERENCE DATA (also the PIN
// object rewrite), MANAGE SECURITY ENVIRONMENT and GET CHALLENGE.
#pragma once
#include "sim/token/command.h"
#include "sim/token/token_state.h"

namespace sim {
Reply Verify(TokenState& state, const Command& command);
Reply ChangeReferenceData(TokenState& state, const Command& command);
Reply ManageSecurityEnvironment(TokenState& state, const Command& command);
Reply GetChallenge(TokenState& state, const Command& command);
}  // namespace sim
