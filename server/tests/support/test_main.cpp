// Every test runs with its own empty HOME and XDG folders, so nothing touches the real user's files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "permissions/hook/hook.h"
#include "provider/api/bridge/bridge.h"
#include "provider/hooks/system_prompt.h"
#include "provider/mcp/relay/proxy.h"
#include "provider/opencode/bridge.h"
#include "support/bridge_loops.h"
#include "support/own_process.h"
#include "system/scope/cgroup.h"

namespace {

int begun = 0;

class IsolatedHome : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        ++begun;
        std::string pattern = (std::filesystem::temp_directory_path() / "morvellan-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir_ = pattern;
        const std::filesystem::path home = dir_ / "home";
        std::filesystem::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
        setenv("MORVELLAN_TEST_DIR", dir_.c_str(), 1);
        // The login shell's profile would replace PATH and hide the stand-in programs tests put on it;
        // tests of the capture itself clear this.
        setenv("MORVELLAN_LOGIN_ENV", "1", 1);
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::filesystem::path dir_;
};

}  // namespace

int morvellan_test::tests_begun() { return begun; }

int main(int argc, char** argv) {
    // As the program's entry point does: the CLIs' hooks and MCP entries name the running program,
    // here this test binary, which must answer them rather than run the suite again.
    // Tests that hand this binary to an agent CLI count its starts.
    if (const char* entries = std::getenv("MORVELLAN_TEST_ENTRY_LOG"); entries && *entries) {
        std::ofstream(entries, std::ios::app) << (argc > 1 ? argv[1] : "") << "\n";
    }
    if (argc > 1) {
        const std::string_view mode = argv[1];
        if (mode == "--system-prompt-hook") return morvellan_server::provider::hooks::run_system_prompt_hook();
        if (mode == "--mcp-proxy") return morvellan_server::provider::mcp::relay::run_mcp_proxy(argc, argv);
        // The bridge's threads are never joined: it ends as the program's entry point ends it.
        if (mode == "--opencode-bridge") {
            const int code = morvellan_server::provider::opencode::bridge::run_bridge();
            std::fflush(nullptr);
            std::_Exit(code);
        }
        // The api turn start runs this program as its child: a scripted loop, or the real one.
        if (mode == "--api-bridge") {
            morvellan_server::provider::api::end_bridge_process(
                morvellan_server::provider::api::run_api_bridge(morvellan_test::bridge_loops::from_env()));
        }
        if (mode == "--permission-hook") return morvellan_server::permissions::hook::run_permission_hook(argc, argv);
        if (mode == "--hook") {
            std::cerr << mode << ": not available yet" << std::endl;
            return 1;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new IsolatedHome);
    // Which way jobs are bound here is found, and logged, once per process at the first helper's
    // start; found now, so that no test's log capture meets that line.
    morvellan_server::system::scope::job_host();
    return RUN_ALL_TESTS();
}
