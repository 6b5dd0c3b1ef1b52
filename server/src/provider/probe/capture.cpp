#include "provider/probe/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <vector>

namespace morvellan_server::provider::probe {
namespace {

using Clock = std::chrono::steady_clock;
using system::process::Child;
using system::process::Fd;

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

}  // namespace

Result<Capture> capture_output(Child& child, const CaptureOptions& options) {
    Capture capture;
    Stream streams[2] = {{&child.stdout_pipe(), &capture.out}, {&child.stderr_pipe(), &capture.err}};
    for (Stream& stream : streams) {
        if (stream.open()) set_nonblocking(*stream.fd);
    }
    std::vector<char> buffer(std::max<std::size_t>(options.chunk, 1));
    bool grew = false;
    const auto finish = [&](CaptureEnd end) {
        for (Stream& stream : streams) drain(stream, buffer, options.keep);
        capture.end = end;
    };

    for (;;) {
        const auto exited = MV_TRY_WITH(child.try_wait(), [&](Error e) {
            kill_and_reap(child);
            return e;
        });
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

        pollfd fds[2];
        Stream* polled[2];
        nfds_t count = 0;
        for (Stream& stream : streams) {
            if (!stream.open()) continue;
            fds[count] = {stream.fd->get(), POLLIN, 0};
            polled[count++] = &stream;
        }
        if (count == 0) {
            // Both pipes are closed: only the exit or the deadline can come now.
            (void)child.wait_until(options.deadline);
            continue;
        }
        if (::poll(fds, count, static_cast<int>(timeout.count())) <= 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const bool is_out = polled[i]->text == &capture.out;
            if (read_chunk(*polled[i], buffer, buffer.size(), options.keep) > 0 && is_out) grew = true;
        }
    }
}

}  // namespace morvellan_server::provider::probe
