// Starting a child: everything is prepared in the parent; between vfork and exec the child only
// makes raw system calls.
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unordered_map>

#include "system/os_error.h"
#include "system/process/internal/leader.h"
#include "system/process/internal/pidfd.h"
#include "system/process/process.h"

extern char** environ;

namespace morvellan_server::system::process {
namespace {

constexpr std::string_view fallback_path = "/usr/local/bin:/usr/bin:/bin";

struct ChildPlan {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* cwd;
    int stdio[3];  // -1 keeps the inherited stream
    int error_fd;
    bool new_session;
};

// The kernel's struct for rt_sigaction (not the C library's).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

#define MORVELLAN_NO_SANITIZE __attribute__((no_sanitize("address", "undefined", "thread")))

[[noreturn]] MORVELLAN_NO_SANITIZE void child_fail(const ChildPlan& plan) noexcept {
    int error = errno;
    syscall(SYS_write, plan.error_fd, &error, sizeof error);
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
}

[[noreturn]] MORVELLAN_NO_SANITIZE void child_exec(const ChildPlan& plan) noexcept {
    // Handlers are the parent's code; ignored SIGPIPE is ours, not the program's.
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{};
        if (syscall(SYS_rt_sigaction, sig, nullptr, &old, 8) != 0) continue;
        if (old.handler == SIG_DFL || (old.handler == SIG_IGN && sig != SIGPIPE)) continue;
        KernelSigaction reset{};
        reset.handler = SIG_DFL;
        syscall(SYS_rt_sigaction, sig, &reset, nullptr, 8);
    }
    if (plan.new_session) {
        if (syscall(SYS_setsid) < 0) child_fail(plan);
    } else if (syscall(SYS_setpgid, 0, 0) != 0) {
        child_fail(plan);
    }
    syscall(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    if (plan.cwd != nullptr && syscall(SYS_chdir, plan.cwd) != 0) child_fail(plan);
    for (int target = 0; target < 3; ++target) {
        const int source = plan.stdio[target];
        if (source < 0) continue;
        if (source == target) {
            if (syscall(SYS_fcntl, target, F_SETFD, 0) != 0) child_fail(plan);
        } else if (syscall(SYS_dup3, source, target, 0) < 0) {
            child_fail(plan);
        }
    }
    // Whatever some library opened without close-on-exec stays out of the child.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    unsigned long empty_mask = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, 8);
    syscall(SYS_execve, plan.path, plan.argv, plan.envp);
    child_fail(plan);
}

__attribute__((noinline)) pid_t vfork_exec(const ChildPlan* plan) {
    const pid_t pid = vfork();
    if (pid == 0) child_exec(*plan);
    return pid;
}

Result<int> null_device() {
    static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    return fd;
}

// The child's end must not sit on 0, 1 or 2, where an earlier stream could land on it.
Status lift_above_stdio(int& fd, int target, Fd& holder) {
    if (fd < 0 || fd >= 3 || fd == target) return {};
    const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return os_error(errno);
    holder.reset(lifted);
    fd = lifted;
    return {};
}

struct Streams {
    int child_side[3] = {-1, -1, -1};
    Fd child_owned[3];  // pipe ends and lifted copies, closed in the parent after the start
    Fd ours[3];         // our ends of the pipes
};

Status prepare_stream(const Stdio& stdio, int target, Streams& streams) {
    int& side = streams.child_side[target];
    if (std::holds_alternative<InheritStream>(stdio)) return {};
    if (std::holds_alternative<NullStream>(stdio)) {
        auto fd = MV_TRY(null_device());
        side = fd;
    } else if (std::holds_alternative<FdStream>(stdio)) {
        side = std::get<FdStream>(stdio).fd;
    } else {
        auto pipe = MV_TRY(make_pipe());
        if (target == 0) {
            streams.ours[0] = std::move(pipe.write);
            streams.child_owned[0] = std::move(pipe.read);
        } else {
            streams.ours[target] = std::move(pipe.read);
            streams.child_owned[target] = std::move(pipe.write);
        }
        side = streams.child_owned[target].get();
    }
    Fd lifted;
    MV_TRY(lift_above_stdio(side, target, lifted));
    if (lifted) streams.child_owned[target] = std::move(lifted);
    return {};
}

// The environment the child sees: the inherited block with the changes applied.
std::vector<std::string> child_environment_block(const std::vector<EnvChange>& changes,
                                                 std::optional<std::string>& path) {
    std::unordered_map<std::string_view, const EnvChange*> last;
    for (const EnvChange& change : changes) last[change.name] = &change;
    std::vector<std::string> block;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (last.count(name) != 0) continue;
        if (name == "PATH" && text.size() > name.size()) path = std::string(text.substr(name.size() + 1));
        block.emplace_back(text);
    }
    for (const EnvChange& change : changes) {
        auto it = last.find(change.name);
        if (it == last.end() || it->second != &change) continue;
        if (!change.value) continue;
        if (change.name == "PATH") path = *change.value;
        block.push_back(change.name + "=" + *change.value);
    }
    return block;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

Result<Child> spawn(const Command& command) {
    if (command.program.empty()) return fail("No program was given to start.");

    std::optional<std::string> child_path;
    std::vector<std::string> env_texts = child_environment_block(command.env, child_path);
    std::string program_path = command.program;
    if (command.program.find('/') == std::string::npos) {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::current_path(ec);
        auto found = find_executable(command.program, child_path ? *child_path : fallback_path, base);
        if (!found) return os_error(ENOENT);
        program_path = found->string();
    }
    std::vector<std::string> arg_texts;
    arg_texts.reserve(command.args.size() + 1);
    arg_texts.push_back(command.program);
    arg_texts.insert(arg_texts.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv = pointers(arg_texts);
    std::vector<char*> envp = pointers(env_texts);
    const std::string cwd = command.cwd ? command.cwd->string() : std::string();

    Streams streams;
    const Stdio* stdio[3] = {&command.stdin_stream, &command.stdout_stream, &command.stderr_stream};
    for (int target = 0; target < 3; ++target) {
        MV_TRY(prepare_stream(*stdio[target], target, streams));
    }
    auto error_pipe = MV_TRY(make_pipe());
    {
        int write_end = error_pipe.write.get();
        Fd lifted;
        MV_TRY(lift_above_stdio(write_end, -1, lifted));
        if (lifted) error_pipe.write = std::move(lifted);
    }

    ChildPlan plan{program_path.c_str(),
                   argv.data(),
                   envp.data(),
                   command.cwd ? cwd.c_str() : nullptr,
                   {streams.child_side[0], streams.child_side[1], streams.child_side[2]},
                   error_pipe.write.get(),
                   command.new_session};

    // No handler may run in the child before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = vfork_exec(&plan);
    const int vfork_error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return os_error(vfork_error);

    error_pipe.write.reset();
    for (Fd& fd : streams.child_owned) fd.reset();
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(error_pipe.read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return os_error(child_error);
    }

    const int pidfd = detail::pidfd_open(pid, 0);
    if (pidfd < 0) {
        const int error = errno;
        // Still unreaped, so the pid is certainly our child.
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return os_error(error);
    }
    TreeHandle tree(detail::register_child(pid, pidfd));
    return Child(std::move(tree), std::move(streams.ours[0]), std::move(streams.ours[1]),
                 std::move(streams.ours[2]));
}

Result<ExitStatus> run_to_exit(const Command& command) {
    auto child = MV_TRY(spawn(command));
    return child.wait();
}

std::optional<TreeHandle> find_tree(pid_t pid) {
    auto leader = detail::find(pid);
    if (!leader) return std::nullopt;
    return TreeHandle(std::move(leader));
}

}  // namespace morvellan_server::system::process
