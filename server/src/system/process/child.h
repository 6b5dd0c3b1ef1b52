// A started child: its pipes, its exit and its process tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

#include "result.h"
#include "system/process/fd.h"

namespace morvellan_server::system::process {

struct ExitStatus {
    std::optional<int> code;    // set when the process exited
    std::optional<int> signal;  // set when a signal ended it
    bool success() const { return code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

namespace detail {
struct Leader;
}

// Keeps a started child unreaped, so its pid (which is also its process group id) cannot be
// reused while the handle lives. Copies share the child; the last one to go lets it be reaped.
class TreeHandle {
public:
    TreeHandle() = default;
    explicit TreeHandle(std::shared_ptr<detail::Leader> leader) : leader_(std::move(leader)) {}
    TreeHandle(const TreeHandle&) = default;
    TreeHandle& operator=(const TreeHandle& other);
    TreeHandle(TreeHandle&&) noexcept = default;
    TreeHandle& operator=(TreeHandle&& other) noexcept;
    ~TreeHandle();

    explicit operator bool() const { return leader_ != nullptr; }
    pid_t pid() const;
    // Signals everything below the child, in its group or in a session the tree leads, then the
    // child; all of it is stopped first so nothing forks past the scan. A polite signal remembers
    // what it reached, and SIGKILL ends that too, even what has left the tree since.
    void signal_tree(int signal) const;
    // Ends by force what the polite stops reached and what that started, not the child itself.
    void kill_found_at_polite_stops() const;
    // Signals the child alone.
    void signal(int signal) const;
    // The exit status once the child has exited (it stays unreaped until every handle is gone).
    Result<std::optional<ExitStatus>> try_wait() const;
    Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline) const;

private:
    void release();
    std::shared_ptr<detail::Leader> leader_;
};

class Child {
public:
    Child(TreeHandle tree, Fd stdin_pipe, Fd stdout_pipe, Fd stderr_pipe)
        : tree_(std::move(tree)),
          stdin_(std::move(stdin_pipe)),
          stdout_(std::move(stdout_pipe)),
          stderr_(std::move(stderr_pipe)) {}

    pid_t pid() const { return tree_.pid(); }
    // A handle that keeps the child unreaped after this object is gone.
    const TreeHandle& tree() const { return tree_; }

    // Our ends of the piped streams; invalid when the stream was not a pipe.
    Fd& stdin_pipe() { return stdin_; }
    Fd& stdout_pipe() { return stdout_; }
    Fd& stderr_pipe() { return stderr_; }

    // Never blocks: the status when the child has exited, else nothing.
    Result<std::optional<ExitStatus>> try_wait() const { return tree_.try_wait(); }
    // Blocks until the child exits or the deadline passes (then nothing).
    Result<std::optional<ExitStatus>> wait_until(std::chrono::steady_clock::time_point deadline) const {
        return tree_.wait_until(deadline);
    }
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout) const {
        return tree_.wait_until(std::chrono::steady_clock::now() + timeout);
    }
    Result<ExitStatus> wait() const;

    void kill_tree(int signal) const { tree_.signal_tree(signal); }
    void signal(int signal) const { tree_.signal(signal); }

private:
    TreeHandle tree_;
    Fd stdin_;
    Fd stdout_;
    Fd stderr_;
};

}  // namespace morvellan_server::system::process
