// The executable: a helper mode when the first argument names one, else the desktop application.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "entry/entry.h"
#include "provider/probe/locator.h"
#include "window/run.h"

int main(int argc, char** argv) {
    const auto modes = morvellan::entry::helper_modes();
    const int code = morvellan::entry::dispatch(argc, argv, modes, [] {
        ::signal(SIGPIPE, SIG_IGN);
        // The bridges run the helper as it is now, whatever later happens to its file.
        (void)morvellan_server::provider::probe::helper_program_link();
        return morvellan::window::run();
    });
    // The server's service threads are never joined; they end with the process, not with main.
    std::fflush(nullptr);
    std::_Exit(code);
}
