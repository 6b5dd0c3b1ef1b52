// The process-wide computer-use switch: off when the process starts, then kept from the settings'
// `computerUse` (a keeper of settings/keepers.h), so set when the store opens and after every saved
// settings change. The built-in agent's tool list and system prompt read it. Written and read
// whole, without a lock.
#pragma once

namespace morvellan_server::harness::tools::computer_use_switch {

bool computer_use_enabled();
void set_computer_use_enabled(bool enabled);

}  // namespace morvellan_server::harness::tools::computer_use_switch
