#include "terminal/range.h"

namespace morvellan_server::terminal::range {

void sweep_stale_sessions() {}

}  // namespace morvellan_server::terminal::range
