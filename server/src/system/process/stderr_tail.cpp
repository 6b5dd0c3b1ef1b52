#include "system/process/stderr_tail.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::system::process {
namespace {

// Bytes waiting in the pipe; none when that cannot be asked.
int waiting_in(const Fd& pipe) {
    int waiting = 0;
    return pipe.valid() && ::ioctl(pipe.get(), FIONREAD, &waiting) == 0 ? waiting : 0;
}

}  // namespace

void keep_tail(std::string& tail, std::size_t limit) {
    tail.erase(0, tail.size() - utf8::tail_at_char_boundary(tail, limit).size());
}

StderrTail::StderrTail(std::size_t bound, OnPiece on_piece) : bound_(bound), on_piece_(std::move(on_piece)) {}

void StderrTail::keep(Fd pipe) {
    const int fd = pipe.get();
    {
        std::lock_guard guard(lock_);
        pipe_ = std::move(pipe);
    }
    run([this, fd](char* buffer, std::size_t size) -> std::size_t {
        // poll skips a negative descriptor and would wait for ever.
        if (fd < 0) return 0;
        for (;;) {
            // Idle only between whole chunks, so every line read is in the text by then.
            set_idle(true);
            pollfd ready{fd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, -1);
            set_idle(false);
            if (polled < 0) {
                if (errno == EINTR) continue;
                return 0;
            }
            const ssize_t got = ::read(fd, buffer, size);
            if (got < 0 && errno == EINTR) continue;
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
    });
}

void StderrTail::keep(const Read& read) { run(read); }

void StderrTail::run(const Read& read) {
    std::array<char, 8'192> buffer{};
    std::string line;
    for (;;) {
        const std::size_t got = read(buffer.data(), buffer.size());
        if (got == 0) break;
        std::string_view chunk(buffer.data(), got);
        while (!chunk.empty()) {
            const std::size_t feed = chunk.find('\n');
            if (feed == std::string_view::npos) {
                line.append(chunk);
                if (line.size() >= kStderrPiece) {
                    const std::size_t end = line.size() - utf8::unfinished_tail(line);
                    take(std::string_view(line).substr(0, end));
                    line.erase(0, end);
                }
                break;
            }
            line.append(chunk.substr(0, feed + 1));
            chunk.remove_prefix(feed + 1);
            if (line.ends_with("\r\n")) line.erase(line.size() - 2, 1);
            take(line);
            line.clear();
        }
    }
    // The stream may end in the middle of a line; that piece still explains the exit.
    if (!line.empty()) take(line);
    {
        std::lock_guard guard(lock_);
        ended_ = true;
        idle_ = false;
        pipe_.reset();
    }
    changed_.notify_all();
}

void StderrTail::take(std::string_view bytes) {
    const std::string piece = utf8::lossy(bytes);
    if (on_piece_) on_piece_(piece);
    std::lock_guard guard(lock_);
    text_ += piece;
    keep_tail(text_, bound_);
}

void StderrTail::set_idle(bool idle) {
    {
        std::lock_guard guard(lock_);
        idle_ = idle;
    }
    if (idle) changed_.notify_all();
}

std::string StderrTail::text() const {
    std::lock_guard guard(lock_);
    return text_;
}

bool StderrTail::wait_caught_up(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return ended_ || (idle_ && waiting_in(pipe_) == 0); });
}

}  // namespace morvellan_server::system::process
