// One permission-hook process of the helper the build made, run to its answer (spawn, read the
// payload, ask the relay, the verdict, the reply), against a bare C++ program that reads the same
// input and writes a fixed answer: what starting the helper costs over the least a program can.
// The relay here answers each request with the rules' verdict for the call, as the application's
// does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "json/value.h"
#include "permissions/decide.h"
#include "permissions/hook/hook.h"
#include "provider/turn/dispatch.h"
#include "ratio_main.h"
#include "settings/default_rules.h"
#include "system/process/process.h"
#include "system/write_all.h"

namespace {

using namespace morvellan_server;

class Relay {
public:
    Relay() {
        settings_.permissions.everywhere.defaults[settings::PermissionKind::Command] = settings::Effect::Allow;
        settings::seed_default_rules(settings_.permissions);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 64);
        thread_ = std::thread([this] { serve(); });
    }
    ~Relay() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        const permissions::RuleSource source{[] { return std::optional<std::string>(); }, [this] { return settings_; },
                                             provider::turn::skills_folders()};
        while (true) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string line;
            char buffer[4096];
            ssize_t n = 0;
            while (line.find('\n') == std::string::npos && (n = ::recv(client, buffer, sizeof buffer, 0)) > 0)
                line.append(buffer, static_cast<std::size_t>(n));
            json::Value reply{{"deny", nullptr}};
            if (auto request = json::parse(line.substr(0, line.find('\n')))) {
                const json::Value& hook = (*request)["hook"];
                permissions::PermissionCall call{.resources = hook["resources"].get<std::vector<std::string>>(),
                                                 .kind = settings::PermissionKind::Command};
                auto verdict = permissions::hook_verdict(source, hook["root"].get<std::string>(), call, true);
                if (!std::holds_alternative<permissions::PassVerdict>(verdict)) reply = {{"deny", "refused"}};
            }
            (void)system::write_all(client, json::write_text(reply) + "\n");
            ::close(client);
        }
    }

    settings::Settings settings_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Each run reads the whole answer; `allowed` is what the permission hook writes for an allowed call.
void run_mode(benchmark::State& state, std::string program, std::vector<std::string> args, const std::string& input,
              std::optional<std::string> variable, std::optional<std::string> allowed) {
    system::process::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    if (variable) command.set_env(std::string(permissions::hook::kHookVar), *variable);
    command.stdin_stream = system::process::PipeStream{};
    command.stdout_stream = system::process::PipeStream{};
    for (auto _ : state) {
        auto child = system::process::spawn(command);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            break;
        }
        (void)system::write_all(child->stdin_pipe().get(), input);
        child->stdin_pipe().reset();
        std::string out;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0) out.append(buffer, n);
        auto status = child->wait();
        benchmark::DoNotOptimize(status);
        if (allowed && out != *allowed) {
            state.SkipWithError(("the call was refused: " + out).c_str());
            break;
        }
    }
}

constexpr std::string_view kHookInput =
    R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"git status"}})";

void BM_PermissionHook(benchmark::State& state) {
    Relay relay;
    const std::string variable =
        json::write_text(json::Value{{"port", relay.port()}, {"root", "/tmp/p"}, {"thread", "c"}, {"token", "t"}});
    run_mode(state, MORVELLAN_HELPER_BINARY, {"--permission-hook", "claude"}, std::string(kHookInput), variable, "");
}
BENCHMARK(BM_PermissionHook)->UseRealTime();

void BM_BareHelper(benchmark::State& state) {
    run_mode(state, MORVELLAN_BARE_HELPER, {}, std::string(kHookInput), std::nullopt, std::nullopt);
}
BENCHMARK(BM_BareHelper)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_PermissionHook/real_time", "BM_BareHelper/real_time"}});
}
