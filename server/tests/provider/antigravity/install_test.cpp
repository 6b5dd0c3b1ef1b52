#include "provider/antigravity/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::antigravity {
namespace {

namespace fs = std::filesystem;
using types::AgentKind;

TEST(InstallCli, RunsAndDownloadsNothing) {
    const fs::path dir = morvellan_test::test_dir();
    const fs::path bin = dir / "bin";
    const fs::path ran = dir / "ran";
    for (const char* name : {"curl", "powershell", "sh", "npm"}) {
        morvellan_test::write_script(bin / name, "echo " + std::string(name) + " >> '" + ran.string() + "'\n");
    }
    morvellan_test::ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    morvellan_test::ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
    struct Case {
        AgentKind kind;
        std::string_view text;
    };
    const Case cases[] = {
        {AgentKind::Antigravity,
         "Installing the Antigravity CLI from Morvellan is not available on Linux. Install it yourself, then set its "
         "path in Settings if it is not on PATH."},
        {AgentKind::Claude, "Setting up this CLI from Morvellan is for macOS and Linux for now."},
        {AgentKind::Codex, "Setting up this CLI from Morvellan is for macOS and Linux for now."},
        {AgentKind::OpenCode, "Setting up this CLI from Morvellan is for macOS and Linux for now."},
        {AgentKind::Api, "Setting up this CLI from Morvellan is for macOS and Linux for now."},
    };
    for (const auto& c : cases) {
        auto status = install_cli(c.kind);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.text);
    }
    std::error_code ec;
    EXPECT_FALSE(fs::exists(ran, ec));
    // No installers folder, nothing under the data folders.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        EXPECT_EQ(entry.path().string().find("install"), std::string::npos) << entry.path();
    }
    EXPECT_FALSE(fs::exists(dir / "local", ec));
}

}  // namespace
}  // namespace morvellan_server::provider::antigravity
