// The shell without a window: a helper mode when the first argument names one, else the command
// table and the event stream as JSON lines on standard input and output, with GTK's clipboard when
// a display opens.
#include "shell/headless/headless.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "entry/entry.h"
#include "provider/probe/locator.h"
#include "window/clipboard.h"

int main(int argc, char** argv) {
    const auto modes = morvellan::entry::helper_modes();
    const int code = morvellan::entry::dispatch(argc, argv, modes, [] {
        ::signal(SIGPIPE, SIG_IGN);
        // The bridges run the helper as it is now, whatever later happens to its file.
        (void)morvellan_server::provider::probe::helper_program_link();
        morvellan::shell::headless::Options options;
        options.app_ready = [](const morvellan::command_table::AppHandle& app) {
            if (auto reader = morvellan::window::start_gtk_clipboard()) app.state().manage(reader);
        };
        return morvellan::shell::headless::run(std::cin, STDOUT_FILENO, options);
    });
    // The server's service threads are never joined; they end with the process, not with main.
    std::fflush(nullptr);
    std::_Exit(code);
}
