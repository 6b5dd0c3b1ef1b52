// OpenCode tests start with no fixed version and an empty version cache, find the CLI where they
// put it, and give the real CLI a long probe limit (it starts slowly on a loaded machine).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "provider/opencode/version.h"
#include "provider/probe/configured_paths.h"
#include "provider/probe/runner.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_test {

inline constexpr std::chrono::seconds kRealCliLimit{180};

class OpenCodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        morvellan_server::provider::opencode::set_cli_version(std::nullopt);
        morvellan_server::provider::opencode::forget_cli_version();
        std::filesystem::create_directories(test_dir() / "tmp");
    }
    void TearDown() override {
        morvellan_server::provider::probe::set_configured_paths({});
        morvellan_server::provider::opencode::set_cli_version(std::nullopt);
        morvellan_server::provider::opencode::forget_cli_version();
        morvellan_server::provider::opencode::set_probe_deadline(morvellan_server::provider::probe::kRunDeadline);
    }
    // The executable the OpenCode locator finds from now on.
    static void use(const std::filesystem::path& program) {
        morvellan_server::provider::probe::set_configured_paths(
            {{morvellan_server::types::AgentKind::OpenCode, program.string()}});
    }
    // The pinned CLI, with the stand-in provider `standin/test-model` at `base_url` (nothing needs
    // to answer there unless a turn runs) in its private XDG configuration.
    static std::string standin_config(const std::string& base_url) {
        return R"({"autoupdate":false,"model":"standin/test-model",)"
               R"("provider":{"standin":{"npm":"@ai-sdk/openai-compatible","name":"Stand-in","options":{"baseURL":")" +
               base_url + R"(","apiKey":"k"},"models":{"test-model":{"name":"Test model"}}}}})";
    }
    static void write_standin_config(const std::string& base_url) {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        write_file(std::filesystem::path(xdg) / "opencode" / "opencode.json", standin_config(base_url));
    }
    ScopedEnv tmpdir_{"TMPDIR", (test_dir() / "tmp").string()};
};

}  // namespace morvellan_test

// Skips unless the pinned CLI is installed; then it is the one the locator finds, given time.
#define MV_USE_REAL_OPENCODE(var)     \
    MV_REQUIRE_PEER(var, "opencode"); \
    use(var);                         \
    morvellan_server::provider::opencode::set_probe_deadline(std::chrono::milliseconds(::morvellan_test::kRealCliLimit))
