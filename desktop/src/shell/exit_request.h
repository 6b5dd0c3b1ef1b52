// The shell's exit request as managed state: a command body asks the shell to end its event loop,
// after which the shell runs its exit path as for any exit.
#pragma once

#include <functional>

namespace morvellan::shell {

struct ExitRequest {
    // From the event-loop thread. Empty: this shell cannot be asked to exit.
    std::function<void()> ask;
};

}  // namespace morvellan::shell
