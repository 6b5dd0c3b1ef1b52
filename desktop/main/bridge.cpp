// Every helper mode, the bridges among them, over the agent loop: what the application starts for a
// bridge child. It links none of the window's libraries.
#include <cstdio>
#include <cstdlib>

#include "entry/entry.h"

int main(int argc, char** argv) {
    const auto modes = morvellan::entry::helper_modes();
    const int code = morvellan::entry::dispatch(argc, argv, modes, [] {
        std::fputs("morvellan-bridge: the first argument names a helper mode\n", stderr);
        return 2;
    });
    std::fflush(nullptr);
    std::_Exit(code);
}
