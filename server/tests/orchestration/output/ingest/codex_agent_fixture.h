// Whole turns of the pinned Codex CLI as a chat's agent against the Responses stand-in: the Codex
// description as it is, only its program given a private home (outside /tmp, which Codex refuses)
// and the stand-in's key. Skipped when the CLI is missing.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "orchestration/output/ingest/live_agent_fixture.h"
#include "provider/turn/kinds.h"
#include "support/peers.h"
#include "support/responses_standin.h"
#include "system/host/command.h"

namespace morvellan_test {

inline constexpr const char* kKeyVar = "MORVELLAN_TEST_RESPONSES_KEY";

class CodexAgentTest : public LiveAgentTest {
protected:
    void SetUp() override {
        LiveAgentTest::SetUp();
        MV_REQUIRE_PEER(cli, "codex");
        // Codex wants its home outside /tmp: a private folder in the build tree.
        const std::filesystem::path homes =
            std::filesystem::path(std::getenv("MORVELLAN_PEERS_DIR")).parent_path() / "codex-homes";
        std::filesystem::create_directories(homes);
        std::string pattern = (homes / "home-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
        write_file(home_ / "config.toml", model_.codex_config("gpt-5.1-codex-mini", kKeyVar));
        std::filesystem::create_directories(test_dir() / "tmp");
        ms::provider::turn::KindEntry entry = ms::provider::turn::kind_entry(Kind::Codex);
        entry.program = [cli, home = home_]() -> ms::Result<sp::Command> {
            sp::Command command = ms::system::host::hidden_command_path(cli);
            command.set_env("CODEX_HOME", home.string())
                .set_env("TMPDIR", (test_dir() / "tmp").string())
                .set_env(kKeyVar, "sk-stand-in")
                .remove_env("OPENAI_API_KEY")
                .remove_env("CODEX_API_KEY");
            const std::string marker = test_marker();
            command.set_env(marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1));
            return command;
        };
        ms::provider::turn::install(Kind::Codex, entry);
    }
    void TearDown() override {
        LiveAgentTest::TearDown();
        std::error_code ec;
        if (!home_.empty()) std::filesystem::remove_all(home_, ec);
    }

    ResponsesStandin model_;
    std::filesystem::path home_;
};

}  // namespace morvellan_test
