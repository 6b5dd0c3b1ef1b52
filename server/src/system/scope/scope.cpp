#include "system/scope/scope.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "logging/log.h"
#include "system/host/command.h"
#include "system/lines.h"
#include "system/process/process.h"
#include "system/uuid.h"

namespace morvellan_server::system::scope {
namespace {

constexpr std::uint64_t kGib = 1024ULL * 1024 * 1024;

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string installation_path() {
    if (const char* appimage = std::getenv("APPIMAGE")) return appimage;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

}  // namespace

std::optional<MemoryLimits> memory_limits(std::string_view meminfo) {
    for (std::string_view line : Lines(meminfo)) {
        if (line.size() <= 8 || line.substr(0, 9) != "MemTotal:") continue;
        // The second field, split at white space.
        std::istringstream fields{std::string(line)};
        std::string first, second;
        fields >> first >> second;
        const auto kib = parse_u64(second);
        if (!kib || *kib > UINT64_MAX / 1024) return std::nullopt;
        const std::uint64_t total = *kib * 1024;
        MemoryLimits limits;
        limits.high = std::max(total > 6 * kGib ? total - 6 * kGib : 0, total / 2);
        limits.max = std::max(total > 4 * kGib ? total - 4 * kGib : 0, (total / 4) * 3);
        return limits;
    }
    return std::nullopt;
}

std::string installation_slice(std::string_view installation_path) {
    // FNV-1a: the same path gives the same name in every launch.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : installation_path) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    std::string_view stem = kParentSlice.substr(0, kParentSlice.size() - std::string_view(".slice").size());
    std::string name(stem);
    name.append("-").append(digits).append(".slice");
    return name;
}

ScopeHost ScopeHost::from_process() {
    ScopeHost host;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR")) host.runtime_dir = dir;
    if (const char* path = std::getenv("PATH")) host.search_path = path;
    host.slice = agents_slice();
    return host;
}

const std::optional<ScopeRunner>& Scopes::available() {
    std::call_once(once_, [this] { runner_ = detect(); });
    return runner_;
}

std::optional<ScopeRunner> Scopes::detect() const {
    if (!host_.runtime_dir || !host_.search_path) return std::nullopt;
    std::error_code ec;
    const auto base = std::filesystem::current_path(ec);
    const auto systemd_run = process::find_executable("systemd-run", *host_.search_path, ec ? "" : base);
    if (!systemd_run) return std::nullopt;
    // Ends whatever an earlier launch of this installation left running.
    if (!inside_agent_scope()) systemctl_user({"stop", host_.slice});
    auto runner = probe_systemd_run(systemd_run->string(), true);
    if (!runner) runner = probe_systemd_run(systemd_run->string(), false);
    if (!runner) {
        logging::info(kLogTarget, "agent scopes are off: systemd-run could not start a scope");
        return std::nullopt;
    }
    set_memory_limits();
    return runner;
}

WrappedCommand Scopes::wrap(process::Command command, std::string_view label, std::string_view stop_timeout) {
    const auto& runner = available();
    if (!runner) return {std::move(command), std::nullopt};
    std::string unit = "morvellan-" + std::string(label) + "-" + system::new_uuid() + ".scope";
    process::Command wrapped = systemd_run_args(*runner, unit, stop_timeout);
    wrapped.args.push_back(std::move(command.program));
    for (std::string& arg : command.args) wrapped.args.push_back(std::move(arg));
    wrapped.env = std::move(command.env);
    wrapped.cwd = std::move(command.cwd);
    return {std::move(wrapped), std::move(unit)};
}

process::Command Scopes::systemd_run_args(const ScopeRunner& runner, const std::optional<std::string>& unit,
                                          std::string_view stop_timeout) const {
    process::Command command;
    command.program = runner.systemd_run;
    command.args = {"--user", "--scope", "--quiet", "--collect"};
    if (runner.expand) command.args.push_back("--expand-environment=no");
    command.args.push_back("--slice=" + host_.slice);
    if (unit) command.args.push_back("--unit=" + *unit);
    command.args.push_back("--property=OOMPolicy=stop");
    command.args.push_back("--property=TimeoutStopSec=" + std::string(stop_timeout));
    command.args.push_back("--");
    return command;
}

bool Scopes::systemctl_user(const std::vector<std::string>& args) const {
    process::Command command = host::hidden_command(host_.systemctl);
    command.arg("--user");
    for (const std::string& arg : args) command.arg(arg);
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::NullStream{};
    command.stderr_stream = process::NullStream{};
    auto status = process::run_to_exit(command);
    return status && status->success();
}

void Scopes::set_memory_limits() const {
    const auto meminfo = read_text(host_.meminfo);
    if (!meminfo) return;
    const auto limits = memory_limits(*meminfo);
    if (!limits) return;
    const bool set = systemctl_user({"set-property", "--runtime", std::string(kParentSlice),
                                     "MemoryHigh=" + std::to_string(limits->high),
                                     "MemoryMax=" + std::to_string(limits->max), "MemorySwapMax=infinity"});
    if (!set) {
        logging::warn(kLogTarget, "could not set the memory limit on " + std::string(kParentSlice));
    }
}

bool Scopes::inside_agent_scope() const {
    const auto cgroup = read_text(host_.cgroup);
    return cgroup && cgroup->find("/morvellan-agent-") != std::string::npos;
}

std::optional<ScopeRunner> Scopes::probe_systemd_run(const std::string& systemd_run, bool expand) const {
    ScopeRunner runner{systemd_run, expand};
    process::Command command = systemd_run_args(runner, std::nullopt, "5s");
    command.arg("true");
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::NullStream{};
    command.stderr_stream = process::NullStream{};
    auto status = process::run_to_exit(command);
    if (!status || !status->success()) return std::nullopt;
    return runner;
}

Scopes& process_scopes() {
    static Scopes* scopes = new Scopes(ScopeHost::from_process());
    return *scopes;
}

std::optional<ScopeRunner> scopes_available() { return process_scopes().available(); }

WrappedCommand wrap_in_scope(process::Command command, std::string_view label, std::string_view stop_timeout) {
    return process_scopes().wrap(std::move(command), label, stop_timeout);
}

process::Command systemd_run_args(const ScopeRunner& runner, const std::optional<std::string>& unit,
                                  std::string_view stop_timeout) {
    return process_scopes().systemd_run_args(runner, unit, stop_timeout);
}

bool systemctl_user(const std::vector<std::string>& args) { return process_scopes().systemctl_user(args); }

void set_memory_limits() { process_scopes().set_memory_limits(); }

const std::string& agents_slice() {
    static const std::string slice = installation_slice(installation_path());
    return slice;
}

bool inside_agent_scope() { return process_scopes().inside_agent_scope(); }

std::optional<ScopeRunner> probe_systemd_run(const std::string& systemd_run, bool expand) {
    return process_scopes().probe_systemd_run(systemd_run, expand);
}

}  // namespace morvellan_server::system::scope
