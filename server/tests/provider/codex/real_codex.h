// The pinned Codex CLI for one test, with a private CODEX_HOME (Codex wants it outside /tmp: a
// folder in the build tree) and TMPDIR; skips the test when the CLI is not installed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "provider/probe/configured_paths.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"

namespace morvellan_test {

class RealCodexTest : public ::testing::Test {
protected:
    void SetUp() override {
        MV_REQUIRE_PEER(installed, "codex");
        codex = installed;
        const std::filesystem::path homes =
            std::filesystem::path(std::getenv("MORVELLAN_PEERS_DIR")).parent_path() / "codex-homes";
        std::filesystem::create_directories(homes);
        std::string pattern = (homes / "home-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
        codex_home.emplace("CODEX_HOME", home.string());
        std::filesystem::create_directories(test_dir() / "tmp");
        tmpdir.emplace("TMPDIR", (test_dir() / "tmp").string());
        use(codex);
    }
    void TearDown() override {
        morvellan_server::provider::probe::set_configured_paths({});
        codex_home.reset();
        tmpdir.reset();
        std::error_code ec;
        if (!home.empty()) std::filesystem::remove_all(home, ec);
    }
    // The executable the Codex locator finds from now on.
    void use(const std::filesystem::path& program) {
        morvellan_server::provider::probe::set_configured_paths(
            {{morvellan_server::types::AgentKind::Codex, program.string()}});
    }

    std::filesystem::path codex;
    std::filesystem::path home;
    std::optional<ScopedEnv> codex_home;
    std::optional<ScopedEnv> tmpdir;
    // No key from the machine's environment changes what the CLI says.
    ScopedEnv no_openai_key{"OPENAI_API_KEY", std::nullopt};
    ScopedEnv no_codex_key{"CODEX_API_KEY", std::nullopt};
};

}  // namespace morvellan_test
