// Terminal sessions left by earlier launches. Until terminal sessions are built there are none,
// and the sweep does nothing.
#pragma once

namespace morvellan_server::terminal::range {

// Ends the processes of earlier launches' sessions and removes their folders.
void sweep_stale_sessions();

}  // namespace morvellan_server::terminal::range
