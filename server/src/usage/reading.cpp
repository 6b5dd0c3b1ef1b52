#include "usage/reading.h"

#include "system/time.h"

namespace morvellan_server::usage {

const Clocks& system_clocks() {
    static const Clocks clocks{.monotonic = [] { return std::chrono::steady_clock::now(); },
                               .wall_ms = [] { return system::time::now_ms(); }};
    return clocks;
}

}  // namespace morvellan_server::usage
