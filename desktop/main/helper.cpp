// The helper modes alone: what the agents start for hooks, the MCP proxy and the bridges. It links
// none of the window's libraries, so each start costs what a small program's does.
#include <cstdio>
#include <cstdlib>

#include "entry/entry.h"

int main(int argc, char** argv) {
    const auto modes = morvellan::entry::helper_modes();
    const int code = morvellan::entry::dispatch(argc, argv, modes, [] {
        std::fputs("morvellan-helper: the first argument names a helper mode\n", stderr);
        return 2;
    });
    std::fflush(nullptr);
    std::_Exit(code);
}
