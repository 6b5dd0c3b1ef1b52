// scripts/check_kinds.py, run on a tree holding the real kind declarations and one file of code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/secret_service_peer.h"
#include "support/test_dir.h"

#ifndef MORVELLAN_REPO_ROOT
#error "MORVELLAN_REPO_ROOT names the repository the check runs on"
#endif

namespace morvellan_server::types {
namespace {

namespace fs = std::filesystem;

// The check's exit status on a tree whose server/src holds the real types/agent_kind.* and `code`
// at `file`.
int check(const std::string& file, const std::string& code) {
    const fs::path root = morvellan_test::test_dir() / "tree";
    fs::remove_all(root);
    const fs::path src = root / "server" / "src";
    fs::create_directories(src / "types");
    for (const char* name : {"agent_kind.h", "agent_kind.cpp"})
        fs::copy_file(fs::path(MORVELLAN_REPO_ROOT) / "server/src/types" / name, src / "types" / name);
    fs::create_directories((src / file).parent_path());
    std::ofstream(src / file) << code << '\n';
    return morvellan_test::run_program("python3", {MORVELLAN_REPO_ROOT "/scripts/check_kinds.py", root.string()}).code;
}

TEST(KindsCheck, FailsOnAKindNamedOutsideTheAgentLayer) {
    struct Row {
        const char* file;
        const char* code;
        int code_of_check;
    };
    const Row rows[] = {
        {"permissions/a.cpp", "return AgentKind::Codex;", 1},
        {"permissions/a.cpp", "using enum types::AgentKind;", 1},
        // Another name lets the kinds' names through unseen.
        {"permissions/a.cpp", "using K = types::AgentKind;", 1},
        {"skills/a.h", "using Kind=const AgentKind;", 1},
        {"permissions/a.cpp", "typedef types::AgentKind K;", 1},
        // A kind's text compared as a string, also an older one.
        {"permissions/a.cpp", "if (argument == \"codex\") return 1;", 1},
        {"permissions/a.cpp", "if (\"claude\"!=argument) return 1;", 1},
        {"skills/a.cpp", "return name.compare(\"opencode\") == 0;", 1},
        {"skills/a.cpp", "return name == \"gemini\";", 1},
        // The agent layer may; so may texts that are no kind's, and naming the type.
        {"provider/turn/a.cpp", "if (argument == \"codex\") return AgentKind::Codex;", 0},
        {"types/a.cpp", "using K = AgentKind;", 0},
        {"permissions/a.cpp", "if (argument == \"codexes\") return 1;", 0},
        {"permissions/a.cpp", "using types::AgentKind; using Kinds = std::vector<AgentKind>;", 0},
        {"permissions/a.cpp", "types::AgentKind kind = types::AgentKind{};", 0},
    };
    for (const Row& row : rows) EXPECT_EQ(check(row.file, row.code), row.code_of_check) << row.file << ": " << row.code;
}

TEST(KindsCheck, PassesOnThisTree) {
    EXPECT_EQ(
        morvellan_test::run_program("python3", {MORVELLAN_REPO_ROOT "/scripts/check_kinds.py", MORVELLAN_REPO_ROOT})
            .code,
        0);
}

}  // namespace
}  // namespace morvellan_server::types
