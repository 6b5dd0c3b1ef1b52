// A pipe from an agent read together with its leader's exit. A grandchild may hold the pipe open
// after the agent has exited; once the leader is gone and the pipe stays silent for a short grace,
// the tree is ended and the pipe counts as ended, so no reader waits for ever.
#pragma once

#include <cstddef>

#include "system/process/child.h"
#include "system/process/fd.h"

namespace morvellan_server::orchestration::turn::process {

class WatchedPipe {
public:
    // Without a leader the pipe is read plainly, to its end.
    WatchedPipe(system::process::Fd pipe, system::process::TreeHandle leader);

    // Bytes read into the buffer; 0 at the end of the stream, on a read error (an interruption is
    // retried) and once the silence after the leader's exit has ended the stream.
    std::size_t read(char* buffer, std::size_t size);
    void close() { pipe_.reset(); }

private:
    system::process::Fd pipe_;
    system::process::TreeHandle leader_;
    system::process::Fd exit_;  // polls readable once the leader has exited
    bool leader_gone_ = false;
    bool tree_ended_ = false;
    bool ended_ = false;
};

}  // namespace morvellan_server::orchestration::turn::process
