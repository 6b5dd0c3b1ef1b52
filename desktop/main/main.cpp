// The executable: a helper mode when the first argument names one, else the desktop application.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "entry/entry.h"
#include "window/run.h"

int main(int argc, char** argv) {
    const auto modes = morvellan::entry::helper_modes();
    const int code = morvellan::entry::dispatch(argc, argv, modes, [] {
        ::signal(SIGPIPE, SIG_IGN);
        return morvellan::window::run();
    });
    // The server's service threads are never joined; they end with the process, not with main.
    std::fflush(nullptr);
    std::_Exit(code);
}
