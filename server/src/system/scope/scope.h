// Transient systemd user scopes for agents and commands, in a per-installation slice under a
// parent slice that carries the memory limits. Where systemd-run cannot start a scope, commands
// run unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/process/command.h"

namespace morvellan_server::system::scope {

// The module's log target.
inline constexpr std::string_view kLogTarget = "morvellan_server::system::scope";

inline constexpr std::string_view kParentSlice = "app-morvellan-agents.slice";

struct ScopeRunner {
    std::string systemd_run;  // full path
    bool expand = false;      // "--expand-environment=no" is passed
    bool operator==(const ScopeRunner&) const = default;
};

// What the availability test reads from the machine; tests point it elsewhere.
struct ScopeHost {
    std::optional<std::string> runtime_dir;  // XDG_RUNTIME_DIR
    std::optional<std::string> search_path;  // where systemd-run is looked up
    std::string systemctl = "systemctl";
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path cgroup = "/proc/self/cgroup";
    std::string slice;  // the installation slice
    static ScopeHost from_process();
};

struct WrappedCommand {
    process::Command command;
    std::optional<std::string> unit;
};

struct MemoryLimits {
    std::uint64_t high = 0;
    std::uint64_t max = 0;
    bool operator==(const MemoryLimits&) const = default;
};

// The limits that follow the MemTotal line of a /proc/meminfo text, or nothing without one.
std::optional<MemoryLimits> memory_limits(std::string_view meminfo);

// The parent slice's name without ".slice", "-", 16 hexadecimal digits of a hash of the path, ".slice".
std::string installation_slice(std::string_view installation_path);

// The availability test, run once for the host, and what uses its result.
class Scopes {
public:
    explicit Scopes(ScopeHost host) : host_(std::move(host)) {}
    Scopes(const Scopes&) = delete;
    Scopes& operator=(const Scopes&) = delete;

    // Concurrent first callers wait for the one test.
    const std::optional<ScopeRunner>& available();
    WrappedCommand wrap(process::Command command, std::string_view label, std::string_view stop_timeout);

    process::Command systemd_run_args(const ScopeRunner& runner, const std::optional<std::string>& unit,
                                      std::string_view stop_timeout) const;
    bool systemctl_user(const std::vector<std::string>& args) const;
    void set_memory_limits() const;
    bool inside_agent_scope() const;
    std::optional<ScopeRunner> probe_systemd_run(const std::string& systemd_run, bool expand) const;
    const ScopeHost& host() const { return host_; }

private:
    std::optional<ScopeRunner> detect() const;

    ScopeHost host_;
    std::once_flag once_;
    std::optional<ScopeRunner> runner_;
};

// The process-wide scopes, on the real machine.
Scopes& process_scopes();

std::optional<ScopeRunner> scopes_available();
WrappedCommand wrap_in_scope(process::Command command, std::string_view label, std::string_view stop_timeout);
process::Command systemd_run_args(const ScopeRunner& runner, const std::optional<std::string>& unit,
                                  std::string_view stop_timeout);
bool systemctl_user(const std::vector<std::string>& args);
void set_memory_limits();
// The installation slice's name, computed once.
const std::string& agents_slice();
bool inside_agent_scope();
std::optional<ScopeRunner> probe_systemd_run(const std::string& systemd_run, bool expand);

}  // namespace morvellan_server::system::scope
