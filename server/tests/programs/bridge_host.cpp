// Plays the application that starts an api turn's bridge, so a test can change this program's
// file on disk while it runs.
//   bridge_host --api-bridge               the bridge: prints "bridge" and the line it read
//   bridge_host --host remove|replace      formed the bridge's command, then removes or replaces its
//                                          own file, then starts the bridge as a turn does and
//                                          prints what it wrote
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "provider/probe/locator.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"
#include "system/scope/scope.h"
#include "system/write_all.h"

namespace {

namespace sp = morvellan_server::system::process;

int bridge() {
    std::string line;
    std::getline(std::cin, line);
    std::cout << "bridge " << line << "\n";
    return 0;
}

int host(const std::string& how) {
    namespace fs = std::filesystem;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    if (how == "remove") {
        fs::remove(self);
    } else {
        // A different program in its place, as an update writes one.
        const fs::path next = self.string() + ".next";
        std::ofstream(next) << "#!/bin/sh\necho replaced\n";
        fs::permissions(next, fs::perms::owner_all);
        fs::rename(next, self);
    }
    auto command = morvellan_server::provider::probe::agent_command(morvellan_server::types::AgentKind::Api);
    if (!command) {
        std::cout << "no command: " << command.error() << "\n";
        return 1;
    }
    auto wrapped = morvellan_server::system::scope::wrap_in_scope(std::move(*command), "agent", "5s");
    sp::Command& run = wrapped.command;
    run.arg("--api-bridge");
    run.stdin_stream = sp::PipeStream{};
    run.stdout_stream = sp::PipeStream{};
    auto child = morvellan_server::system::scope::spawn_supervised(run);
    if (!child) {
        std::cout << "no start: " << child.error() << "\n";
        return 1;
    }
    (void)sp::write_all(child->stdin_pipe(), "first line\n");
    child->stdin_pipe().reset();
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    (void)child->wait();
    std::cout << out;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--api-bridge") == 0) return bridge();
    if (argc > 2 && std::strcmp(argv[1], "--host") == 0) return host(argv[2]);
    return 2;
}
