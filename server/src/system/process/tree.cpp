// Ending a process tree: everything below the leader (a subreaper, so programs that detach stay
// below it), in its group or in a session one of the tree leads, stopped before it is signalled.
#include <csignal>

#include "system/process/leader.h"

namespace morvellan_server::system::process::detail {

void signal_tree(Leader& leader, int signal, bool with_leader) {
    std::lock_guard lock(leader.stop_mutex);
    MemberSet set;
    // The supervisor heads a job's tree but is not ended with it; the command comes second and is
    // signalled after all the others (the leader slot goes last).
    if (leader.supervisor) {
        set.push(Member{leader.supervisor->pid, leader.supervisor->start, leader.supervisor->pidfd, false, false});
    }
    set.push(Member{leader.pid, leader.start, leader.pidfd, with_leader, false});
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
        if (set[i].owned && leader.polite.push(set[i])) set[i].owned = false;
    }
}

}  // namespace morvellan_server::system::process::detail
