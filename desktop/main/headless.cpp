// The shell without a window: a helper mode when the first argument names one, else the command
// table and the event stream as JSON lines on standard input and output.
#include "shell/headless/headless.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "entry/entry.h"
#include "provider/probe/locator.h"

int main(int argc, char** argv) {
    const auto modes = morvellan::entry::helper_modes();
    const int code = morvellan::entry::dispatch(argc, argv, modes, [] {
        ::signal(SIGPIPE, SIG_IGN);
        // The bridges run the helper as it is now, whatever later happens to its file.
        (void)morvellan_server::provider::probe::helper_program_link();
        return morvellan::shell::headless::run(std::cin, STDOUT_FILENO);
    });
    // The server's service threads are never joined; they end with the process, not with main.
    std::fflush(nullptr);
    std::_Exit(code);
}
