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
#include <string>
#include <string_view>
#include <unordered_map>

#include "system/os_error.h"
#include "system/process/internal/launch.h"
#include "system/process/internal/leader.h"
#include "system/process/internal/pidfd.h"
#include "system/process/internal/raw_tree.h"
#include "system/process/process.h"

extern char** environ;

namespace morvellan_server::system::process {
namespace {

constexpr std::string_view kFallbackPath = "/usr/local/bin:/usr/bin:/bin";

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
std::vector<std::string> child_environment_block(const std::vector<EnvChange>& changes, bool exact,
                                                 std::optional<std::string>& path) {
    std::unordered_map<std::string_view, const EnvChange*> last;
    for (const EnvChange& change : changes) last[change.name] = &change;
    std::vector<std::string> block;
    for (char** entry = exact ? nullptr : environ; entry != nullptr && *entry != nullptr; ++entry) {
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

// Everything a start needs, prepared in the parent; the plan points into the texts, so this stays put.
struct Launch {
    std::string program_path;
    std::vector<std::string> arg_texts;
    std::vector<std::string> env_texts;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string cwd;
    Streams streams;
    PipePair error_pipe;
    detail::ChildPlan plan{};
};

// The system reads each text up to its first NUL: a program, an argument or a folder holding one
// would start something else than was asked.
Status refuse_nul(const Command& command) {
    const auto holds = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (holds(command.program)) return fail(command.program + ": the path holds a NUL character");
    if (command.cwd && holds(command.cwd->native()))
        return fail(command.cwd->native() + ": the path holds a NUL character");
    for (const std::string& arg : command.args)
        if (holds(arg)) return fail(arg + ": the argument holds a NUL character");
    // The value is not shown: it may be a secret.
    for (const EnvChange& change : command.env)
        if (holds(change.name) || (change.value && holds(*change.value)))
            return fail("The environment variable " + change.name + " holds a NUL character");
    return {};
}

Result<std::unique_ptr<Launch>> prepare(const Command& command) {
    if (command.program.empty()) return fail("No program was given to start.");
    MV_TRY(refuse_nul(command));
    auto launch = std::make_unique<Launch>();
    std::optional<std::string> child_path;
    launch->env_texts = child_environment_block(command.env, command.exact_env, child_path);
    launch->program_path = command.program;
    if (command.program.find('/') == std::string::npos) {
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::current_path(ec);
        auto found = find_executable(command.program, child_path ? *child_path : kFallbackPath, base);
        if (!found) return os_error(ENOENT);
        launch->program_path = found->string();
    }
    launch->arg_texts.reserve(command.args.size() + 1);
    launch->arg_texts.push_back(command.program);
    launch->arg_texts.insert(launch->arg_texts.end(), command.args.begin(), command.args.end());
    launch->argv = pointers(launch->arg_texts);
    launch->envp = pointers(launch->env_texts);
    launch->cwd = command.cwd ? command.cwd->string() : std::string();

    Streams& streams = launch->streams;
    const bool terminal = command.controlling_terminal >= 0;
    const Stdio tty = FdStream{command.controlling_terminal};
    const Stdio* stdio[3] = {&command.stdin_stream, &command.stdout_stream, &command.stderr_stream};
    if (terminal) stdio[0] = stdio[1] = stdio[2] = &tty;
    for (int target = 0; target < 3; ++target) MV_TRY(prepare_stream(*stdio[target], target, streams));
    launch->error_pipe = MV_TRY(make_pipe());
    {
        int write_end = launch->error_pipe.write.get();
        Fd lifted;
        MV_TRY(lift_above_stdio(write_end, -1, lifted));
        if (lifted) launch->error_pipe.write = std::move(lifted);
    }
    launch->plan = detail::ChildPlan{launch->program_path.c_str(),
                                     launch->argv.data(),
                                     launch->envp.data(),
                                     command.cwd ? launch->cwd.c_str() : nullptr,
                                     {streams.child_side[0], streams.child_side[1], streams.child_side[2]},
                                     launch->error_pipe.write.get(),
                                     command.new_session || terminal,
                                     terminal};
    return launch;
}

// No handler may run in a new child before it has reset them.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

void reap_now(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

Result<unsigned long long> start_of(pid_t pid) {
    const unsigned long long start = detail::start_time(pid);
    if (start == 0) return fail("The started process could not be read under /proc.");
    return start;
}

}  // namespace

Result<Child> spawn(const Command& command) {
    auto launch = MV_TRY(prepare(command));
    pid_t pid;
    int vfork_error;
    {
        SignalsBlocked blocked;
        pid = detail::vfork_exec(&launch->plan);
        vfork_error = errno;
    }
    if (pid < 0) return os_error(vfork_error);

    launch->error_pipe.write.reset();
    for (Fd& fd : launch->streams.child_owned) fd.reset();
    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(launch->error_pipe.read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        reap_now(pid);
        return os_error(child_error);
    }

    const int pidfd = detail::pidfd_open(pid, 0);
    auto started = pidfd < 0 ? Result<unsigned long long>(os_error(errno)) : start_of(pid);
    const auto start = MV_TRY_WITH(std::move(started), [&](Error e) {
        if (pidfd >= 0) ::close(pidfd);
        // Still unreaped, so the pid is certainly our child.
        ::kill(pid, SIGKILL);
        reap_now(pid);
        return e;
    });
    auto leader = std::make_shared<detail::Leader>(pid, pidfd);
    leader->start = start;
    TreeHandle tree(detail::register_child(std::move(leader)));
    Streams& streams = launch->streams;
    return Child(std::move(tree), std::move(streams.ours[0]), std::move(streams.ours[1]), std::move(streams.ours[2]));
}

Result<Child> spawn_supervised(const Command& command, const JobCgroup& cgroup) {
    auto launch = MV_TRY(prepare(command));
    launch->plan.cgroup_procs = cgroup.procs;
    auto lifeline = MV_TRY(make_pipe());
    auto reports = MV_TRY(make_pipe());
    detail::SupervisorPlan plan{launch->plan, lifeline.read.get(), reports.write.get(),
                                cgroup.kill,  cgroup.parent,       cgroup.name.c_str()};
    pid_t supervisor;
    int clone_error;
    {
        SignalsBlocked blocked;
        supervisor = detail::clone_supervisor(&plan);
        clone_error = errno;
    }
    if (supervisor < 0) return os_error(clone_error);
    lifeline.read.reset();
    reports.write.reset();
    for (Fd& fd : launch->streams.child_owned) fd.reset();

    detail::SupervisorReport report{};
    ssize_t got;
    do {
        got = ::read(reports.read.get(), &report, sizeof report);
    } while (got < 0 && errno == EINTR);
    auto give_up = [&](Error error) -> Result<Child> {
        lifeline.write.reset();
        reap_now(supervisor);
        return error;
    };
    if (got != static_cast<ssize_t>(sizeof report)) return give_up(fail("The job supervisor ended at its start."));
    if (report.kind == detail::SupervisorReport::kFailed) return give_up(os_error(report.value));
    const pid_t pid = report.value;

    auto job = std::make_unique<detail::Supervisor>();
    job->pid = supervisor;
    job->pidfd = detail::pidfd_open(supervisor, 0);
    if (job->pidfd < 0) return give_up(os_error(errno));
    // The command is the supervisor's child, kept unreaped by it while we hold the job.
    const int pidfd = detail::pidfd_open(pid, 0);
    if (pidfd < 0) {
        ::close(job->pidfd);
        return give_up(os_error(errno));
    }
    job->start = detail::start_time(supervisor);
    if (::fcntl(reports.read.get(), F_SETFL, O_NONBLOCK) != 0) {
        ::close(job->pidfd);
        ::close(pidfd);
        return give_up(os_error(errno));
    }
    job->lifeline.store(lifeline.write.release());
    job->status = reports.read.release();
    auto leader = std::make_shared<detail::Leader>(pid, pidfd);
    leader->start = detail::start_time(pid);
    leader->supervisor = std::move(job);
    TreeHandle tree(detail::register_child(std::move(leader)));
    Streams& streams = launch->streams;
    return Child(std::move(tree), std::move(streams.ours[0]), std::move(streams.ours[1]), std::move(streams.ours[2]));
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
