// A terminal's pseudo terminal: the pair of ends, the shell started on it, and the threads that read
// its output, wait for its end and hand batches of text to the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "system/process/child.h"
#include "system/process/fd.h"
#include "terminal/launch/launch.h"

namespace morvellan_server::terminal::pty {

inline constexpr std::string_view kLogTarget = "morvellan_server::terminal::pty";

struct Size {
    std::uint16_t cols = 1;
    std::uint16_t rows = 1;
    bool operator==(const Size&) const = default;
};

// Rows 1..200, columns 1..500; 0 counts as 1.
Size clamp_size(std::uint16_t cols, std::uint16_t rows);

// The output side: reads end on the pty's end (0 or EIO).
class Reader {
public:
    explicit Reader(system::process::Fd fd) : fd_(std::move(fd)) {}
    // Waits for output; 0 at the end of output or on a read failure.
    std::size_t read(char* buffer, std::size_t size);

private:
    system::process::Fd fd_;
};

namespace detail {
struct InputQueue;
}

// Input into the shell. A write never blocks: what the pty cannot take at once waits, in order, in
// a queue that a thread of its own drains. Writes from several threads stay whole and in call order.
class InputWriter {
public:
    explicit InputWriter(std::shared_ptr<detail::InputQueue> queue);
    InputWriter(InputWriter&&) noexcept = default;
    InputWriter& operator=(InputWriter&&) noexcept = default;
    // Stops the thread; what it has not written yet is dropped.
    ~InputWriter();

    Status write(std::string_view bytes);
    // Bytes waiting for the pty.
    std::size_t queued() const;

private:
    std::shared_ptr<detail::InputQueue> queue_;
};

// Our end of the pty.
class Master {
public:
    explicit Master(system::process::Fd fd) : fd_(std::move(fd)) {}
    // Sets the window size, clamped.
    Status resize(std::uint16_t cols, std::uint16_t rows) const;
    Result<Reader> take_reader() const;
    // Starts the input thread; "Could not open a terminal: {cause}" when it cannot.
    Result<InputWriter> take_writer() const;
    int fd() const { return fd_.get(); }

private:
    system::process::Fd fd_;
};

// The shell, unreaped while a handle to it lives (so its pid is never a reused one).
class ShellChild {
public:
    explicit ShellChild(system::process::Child child) : child_(std::move(child)) {}
    pid_t pid() const { return child_.pid(); }
    // The killer: SIGKILL to the shell's whole tree through this handle.
    const system::process::TreeHandle& tree() const { return child_.tree(); }
    // Waits for the end: the exit code, 128 + the signal that ended it, or none when the wait failed.
    std::optional<std::uint32_t> wait() const;

private:
    system::process::Child child_;
};

struct OpenShell {
    Master master;
    ShellChild child;
};

// Opens a pty of the clamped size and starts the plan's program on it with exactly the plan's
// environment, as the leader of a new session with the pty as its controlling terminal.
// "Could not open a terminal: {cause}" or "Could not start {program}: {cause}".
Result<OpenShell> open_shell(const launch::LaunchPlan& plan, std::uint16_t cols, std::uint16_t rows);

// What the session does with the shell's output and end; called from the output thread, except
// mark_exited, which the exit-wait thread calls as soon as the shell has ended.
class SessionOutput {
public:
    virtual ~SessionOutput() = default;
    virtual void output(std::string text) = 0;
    virtual void mark_exited() = 0;
    virtual void finish(std::uint32_t session_id, std::optional<std::uint32_t> exit_code) = 0;
};

// Starts the reader, exit-wait and output threads, which then run on their own. When one cannot
// start, none runs, the shell's tree is ended and the error is "Could not open a terminal: {cause}".
Status spawn_threads(std::uint32_t session_id, std::shared_ptr<SessionOutput> session, Reader reader, ShellChild child);

// Sizes and times of the threads.
inline constexpr std::size_t kReadSize = 16384;
inline constexpr std::size_t kBatchSize = 262144;
inline constexpr std::size_t kQueuedLimit = 1 << 20;  // the reader waits once this much is queued

}  // namespace morvellan_server::terminal::pty
