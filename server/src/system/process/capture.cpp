#include "system/process/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

#include "system/os_error.h"

namespace morvellan_server::system::process {
namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
    Fd* fd;
    std::string* text;
    bool open() const { return fd->valid(); }
};

void set_nonblocking(const Fd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

// One read of at most `limit` bytes; the number read. The end of the stream or an error closes it.
std::size_t read_chunk(Stream& stream, std::vector<char>& buffer, std::size_t limit, std::size_t keep) {
    ssize_t got;
    do {
        got = ::read(stream.fd->get(), buffer.data(), std::min(limit, buffer.size()));
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (got <= 0) {
        stream.fd->reset();
        return 0;
    }
    const auto bytes = static_cast<std::size_t>(got);
    if (stream.text->size() < keep) stream.text->append(buffer.data(), std::min(bytes, keep - stream.text->size()));
    return bytes;
}

// What the ended tree left in the pipe, and no more: a descendant that slipped out of the tree
// could otherwise keep the reading going.
void drain(Stream& stream, std::vector<char>& buffer, std::size_t keep) {
    if (!stream.open()) return;
    int pending = 0;
    if (::ioctl(stream.fd->get(), FIONREAD, &pending) == 0) {
        for (auto left = static_cast<std::size_t>(std::max(pending, 0)); left > 0 && stream.open();) {
            const std::size_t got = read_chunk(stream, buffer, left, keep);
            if (got == 0) break;
            left -= got;
        }
    }
    stream.fd->reset();
}

// After a forced kill the leader goes at once; waiting lets the handle reap it on release.
void kill_and_reap(const Child& child) {
    child.kill_tree(SIGKILL);
    (void)child.wait_until(Clock::now() + std::chrono::seconds(5));
}

// Writes what the pipe takes now; the input's end closes it. False with errno set on a failure.
bool feed(Fd& pipe, std::string_view& input) {
    while (!input.empty()) {
        const ssize_t wrote = ::write(pipe.get(), input.data(), input.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (wrote < 0) return false;
        input.remove_prefix(static_cast<std::size_t>(wrote));
    }
    pipe.reset();
    return true;
}

}  // namespace

Result<Capture> capture_output(Child& child, const CaptureOptions& options) {
    Capture capture;
    Stream streams[2] = {{&child.stdout_pipe(), &capture.out}, {&child.stderr_pipe(), &capture.err}};
    for (Stream& stream : streams) {
        if (stream.open()) set_nonblocking(*stream.fd);
    }
    Fd unused;
    Fd& stdin_pipe = options.input ? child.stdin_pipe() : unused;
    std::string_view input = options.input.value_or(std::string_view());
    if (stdin_pipe.valid()) set_nonblocking(stdin_pipe);
    std::vector<char> buffer(std::max<std::size_t>(options.chunk, 1));
    bool grew = false;
    const auto finish = [&](CaptureEnd end) {
        for (Stream& stream : streams) drain(stream, buffer, options.keep);
        capture.end = end;
    };

    // Asked when the pipes were quiet, else once a poll interval: a child that answers line by line
    // would otherwise pay for an exit check with every line.
    bool quiet = true;
    Clock::time_point asked;
    for (;;) {
        std::optional<ExitStatus> exited;
        if (quiet || Clock::now() - asked >= options.poll_interval) {
            asked = Clock::now();
            exited = MV_TRY_WITH(child.try_wait(), [&](Error e) {
                kill_and_reap(child);
                return e;
            });
        }
        if (exited) {
            // The leader is gone; whatever it left running goes with it.
            child.kill_tree(SIGKILL);
            capture.status = *exited;
            finish(CaptureEnd::Exited);
            return capture;
        }
        if (grew && options.done && options.done(capture.out)) {
            kill_and_reap(child);
            finish(CaptureEnd::Done);
            return capture;
        }
        grew = false;
        const auto now = Clock::now();
        if (now >= options.deadline) {
            kill_and_reap(child);
            finish(CaptureEnd::Deadline);
            return capture;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(options.deadline - now);
        const auto timeout = std::min(left, options.poll_interval);

        pollfd fds[3];
        Stream* polled[3];
        nfds_t count = 0;
        for (Stream& stream : streams) {
            if (!stream.open()) continue;
            fds[count] = {stream.fd->get(), POLLIN, 0};
            polled[count++] = &stream;
        }
        if (stdin_pipe.valid()) {
            fds[count] = {stdin_pipe.get(), POLLOUT, 0};
            polled[count++] = nullptr;
        }
        if (count == 0) {
            // Both pipes are closed: only the exit or the deadline can come now.
            (void)child.wait_until(options.deadline);
            quiet = true;
            continue;
        }
        quiet = ::poll(fds, count, static_cast<int>(timeout.count())) <= 0;
        if (quiet) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (polled[i] == nullptr) {
                if (feed(stdin_pipe, input)) continue;
                const int error = errno;
                kill_and_reap(child);
                finish(CaptureEnd::Exited);
                return os_error(error);
            }
            const bool is_out = polled[i]->text == &capture.out;
            if (read_chunk(*polled[i], buffer, buffer.size(), options.keep) > 0 && is_out) grew = true;
        }
    }
}

}  // namespace morvellan_server::system::process
