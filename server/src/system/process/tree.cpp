// Ending a process tree: everything below the leader (a subreaper, so programs that detach stay
// below it), in its group or in a session one of the tree leads, stopped before it is signalled.
#include <csignal>

#include "system/process/internal/leader.h"

namespace morvellan_server::system::process::detail {

void signal_tree(Leader& leader, int signal, bool with_leader) {
    std::lock_guard lock(leader.stop_mutex);
    MemberSet set;
    // The supervisor heads a job's tree but is not ended with it; the command comes second and is
    // signalled after all the others (the leader slot goes last). Without the leader, the roots
    // are only what the polite stops reached.
    if (with_leader) {
        if (leader.supervisor) {
            set.push(Member{leader.supervisor->pid, leader.supervisor->start, leader.supervisor->pidfd, false, false});
        }
        set.push(Member{leader.pid, leader.start, leader.pidfd, true, false});
    }
    set.take(leader.polite);
    stop_tree(set);
    if (signal == SIGKILL) {
        signal_members(set, SIGKILL);
        return;
    }
    signal_members(set, signal);
    // A stopped process acts on a polite signal only once it runs again.
    signal_members(set, SIGCONT);
    // Kept pinned for the forced stop that may follow; the leader and supervisor slots are not.
    for (std::size_t i = 0; i < set.size(); ++i) {
        // What has exited since needs no forced stop.
        if (!set[i].owned || start_time(set[i].pid) != set[i].start) continue;
        if (leader.polite.push(set[i])) set[i].owned = false;
    }
}

}  // namespace morvellan_server::system::process::detail
