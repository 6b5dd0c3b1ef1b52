// Allocation-free process-tree primitives: raw system calls and memory pages of their own, so the
// job supervisor (a copy of this threaded process that never runs exec) can use them too.
#pragma once

#include <sys/types.h>

#include <cstddef>

#define MORVELLAN_RAW __attribute__((no_sanitize("address", "undefined", "thread")))

namespace morvellan_server::system::process::detail {

// One process of a tree, pinned by a pidfd; the pid with the start time tells it from a process
// that took the pid later.
struct Member {
    pid_t pid = 0;
    unsigned long long start = 0;
    int pidfd = -1;
    bool signal = true;  // ended with the tree; a supervisor is a member that is not
    bool owned = true;   // its pidfd is closed with the set
};

class MemberSet {
public:
    MemberSet() = default;
    ~MemberSet();
    MemberSet(const MemberSet&) = delete;
    MemberSet& operator=(const MemberSet&) = delete;

    bool push(const Member& member);
    MORVELLAN_RAW Member& operator[](std::size_t index) { return data_[index]; }
    MORVELLAN_RAW std::size_t size() const { return size_; }
    // Moves the other set's members to the end of this one.
    void take(MemberSet& other);
    // Closes the pidfds the set owns and empties it.
    void close_owned();

private:
    Member* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The start time of the process in clock ticks since boot; 0 when it is gone.
unsigned long long start_time(pid_t pid);

// A pidfd for the process only while it is the one that started at that time, else -1.
int pin(pid_t pid, unsigned long long start);

// Stops every member and grows the set until a whole scan of /proc finds nothing new: a process
// joins when its parent is a live member, or a live member leads its process group or session.
// Each process is stopped as it joins, and a stopped process cannot fork, so none outruns the scan.
void stop_tree(MemberSet& set);

// Reaps every exited child of ours except one.
void reap_zombie_children(pid_t except);

// Sends the signal to every member that takes it, the first member (the leader) last.
void signal_members(MemberSet& set, int signal);

}  // namespace morvellan_server::system::process::detail
