#include "terminal/pty/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "logging/thread.h"
#include "system/os_error.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"
#include "terminal/pty/internal/input_queue.h"

namespace morvellan_server::terminal::pty {
namespace {

using system::process::Fd;

Error cannot_open(const Error& cause) { return fail("Could not open a terminal: " + cause.message); }

Status set_size(int fd, Size size) {
    winsize window{};
    window.ws_row = size.rows;
    window.ws_col = size.cols;
    if (::ioctl(fd, TIOCSWINSZ, &window) != 0) return system::os_error(errno);
    return {};
}

struct Pair {
    Fd master;
    Fd slave;
};

Result<Pair> open_pair(Size size) {
    Pair pair;
    pair.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.master) return system::os_error(errno);
    if (::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0) return system::os_error(errno);
    char name[128];
    if (const int error = ::ptsname_r(pair.master.get(), name, sizeof name); error != 0) {
        return system::os_error(error);
    }
    pair.slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pair.slave) return system::os_error(errno);
    MV_TRY(set_size(pair.master.get(), size));
    // Writes of input must never block; the reader waits in poll instead.
    const int flags = ::fcntl(pair.master.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pair.master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return system::os_error(errno);
    return pair;
}

Result<Fd> duplicate(const Fd& fd) {
    Fd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!copy) return system::os_error(errno);
    return copy;
}

}  // namespace

Size clamp_size(std::uint16_t cols, std::uint16_t rows) {
    auto clamp = [](std::uint16_t value, std::uint16_t limit) -> std::uint16_t {
        if (value == 0) return 1;
        return value >= limit ? limit : value;
    };
    return {clamp(cols, 500), clamp(rows, 200)};
}

std::size_t Reader::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd_.get(), buffer, size);
        if (got > 0) return static_cast<std::size_t>(got);
        if (got == 0) return 0;
        if (errno == EINTR) continue;
        // The pty's end shows as EIO once no slave is left; any other failure ends the output too.
        if (errno != EAGAIN) return 0;
        pollfd ready{fd_.get(), POLLIN, 0};
        while (::poll(&ready, 1, -1) < 0) {
            if (errno != EINTR) return 0;
        }
    }
}

InputWriter::InputWriter(std::shared_ptr<detail::InputQueue> queue) : queue_(std::move(queue)) {}

InputWriter::~InputWriter() {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(queue_->wake.get(), &one, sizeof one);
    if (queue_->thread.joinable()) queue_->thread.join();
}

Status InputWriter::write(std::string_view bytes) {
    if (bytes.empty()) return {};
    detail::InputQueue& queue = *queue_;
    {
        std::lock_guard lock(queue.mutex);
        if (queue.failure) return *queue.failure;
        queue.chunks.emplace_back(bytes);
        queue.bytes += bytes.size();
        if (queue.chunks.size() == 1) detail::write_queued(queue);
        if (queue.failure) return *queue.failure;
        if (queue.chunks.empty()) return {};
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(queue.wake.get(), &one, sizeof one);
    return {};
}

std::size_t InputWriter::queued() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->bytes;
}

namespace detail {

void write_queued(InputQueue& queue) {
    while (!queue.chunks.empty()) {
        const std::string& chunk = queue.chunks.front();
        const ssize_t put =
            ::write(queue.fd.get(), chunk.data() + queue.front_written, chunk.size() - queue.front_written);
        if (put < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) return;
            queue.failure = system::os_error(errno);
            queue.chunks.clear();
            queue.front_written = 0;
            queue.bytes = 0;
            return;
        }
        queue.bytes -= static_cast<std::size_t>(put);
        queue.front_written += static_cast<std::size_t>(put);
        if (queue.front_written == chunk.size()) {
            queue.chunks.pop_front();
            queue.front_written = 0;
        }
    }
}

void run_input(InputQueue& queue) {
    for (;;) {
        bool waiting;
        {
            std::lock_guard lock(queue.mutex);
            if (queue.stopping) return;
            waiting = !queue.chunks.empty();
        }
        pollfd fds[2] = {{queue.wake.get(), POLLIN, 0}, {queue.fd.get(), POLLOUT, 0}};
        if (::poll(fds, waiting ? 2 : 1, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(queue.wake.get(), &count, sizeof count);
        }
        if (waiting && fds[1].revents != 0) {
            std::lock_guard lock(queue.mutex);
            write_queued(queue);
        }
    }
}

}  // namespace detail

Status Master::resize(std::uint16_t cols, std::uint16_t rows) const {
    return set_size(fd_.get(), clamp_size(cols, rows));
}

Result<Reader> Master::take_reader() const {
    auto fd = MV_TRY_WITH(duplicate(fd_), cannot_open);
    return Reader(std::move(fd));
}

Result<InputWriter> Master::take_writer() const {
    auto queue = std::make_shared<detail::InputQueue>();
    queue->fd = MV_TRY_WITH(duplicate(fd_), cannot_open);
    queue->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!queue->wake) return cannot_open(system::os_error(errno));
    queue->thread = MV_TRY_WITH(
        logging::start_thread("pty-input", kLogTarget, [raw = queue.get()] { detail::run_input(*raw); }), cannot_open);
    return InputWriter(std::move(queue));
}

std::optional<std::uint32_t> ShellChild::wait() const {
    auto status = child_.wait();
    if (!status) return std::nullopt;
    if (status.value().code) return static_cast<std::uint32_t>(*status.value().code);
    if (status.value().signal) return 128U + static_cast<std::uint32_t>(*status.value().signal);
    return std::nullopt;
}

Result<OpenShell> open_shell(const launch::LaunchPlan& plan, std::uint16_t cols, std::uint16_t rows) {
    auto pair = MV_TRY_WITH(open_pair(clamp_size(cols, rows)), cannot_open);
    system::process::Command command;
    // The child changes folder before exec, so a relative program is taken against ours, where the
    // plan checked it.
    command.program = plan.program;
    if (plan.program.find('/') != std::string::npos && plan.program.front() != '/') {
        std::error_code ec;
        command.program = (std::filesystem::current_path(ec) / plan.program).string();
    }
    command.args = plan.args;
    command.cwd = plan.cwd;
    command.exact_env = true;
    for (const auto& [name, value] : plan.env) command.set_env(name, value);
    command.controlling_terminal = pair.slave.get();
    auto child = MV_TRY_WITH(system::scope::spawn_supervised(command),
                             [&](Error e) { return fail("Could not start " + plan.program + ": " + e.message); });
    // Our slave goes now, so the output ends when the shell's tree lets go of the pty.
    pair.slave.reset();
    return OpenShell{Master(std::move(pair.master)), ShellChild(std::move(child))};
}

}  // namespace morvellan_server::terminal::pty
