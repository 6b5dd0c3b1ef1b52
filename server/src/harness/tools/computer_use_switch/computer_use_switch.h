// The process-wide computer-use switch: off when the process starts, set by the store from the
// `computerUse` setting when it opens and after every saved settings change. The built-in agent's
// tool list and system prompt read it. Written and read whole, without a lock.
#pragma once

namespace morvellan_server::harness::tools::computer_use_switch {

bool computer_use_enabled();
void set_computer_use_enabled(bool enabled);

}  // namespace morvellan_server::harness::tools::computer_use_switch
