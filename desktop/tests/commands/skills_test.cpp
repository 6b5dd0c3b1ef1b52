#include "commands/skills.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/calls.h"
#include "command_table/page.h"
#include "command_table/table.h"
#include "commands/command_server.h"
#include "commands/process_census.h"
#include "commands/recording_editor.h"
#include "commands/support/opener.h"
#include "commands/support/recording_handler.h"
#include "server.h"
#include "settings/settings.h"
#include "skills/skills.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan::commands {
namespace {

namespace ms = morvellan_server;
namespace stdfs = std::filesystem;
using command_table::Answer;
using command_table::quoted;
using Json = nlohmann::json;

std::string skill_text(const std::string& name, const std::string& description) {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\nBody.\n";
}

// A real server on the test's HOME behind the real table with the skill bodies set.
class SkillCommands : public CommandGroupTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(serve(register_skill_commands));
        dir_ = ms::skills::skills_dir(server_->store->read_settings());
        // The agents folder's watch runs a thread of that name too.
        ASSERT_TRUE(eventually([] { return threads_named("skills-watch") == 1; }));
    }
    void TearDown() override { server_.reset(); }

    Answer call(const std::string& command, const std::string& args = "{}") {
        return call_on_page(table_, command, args, state_, page_);
    }
    // Every listing that reaches the page up to the first one on `channel` holding a skill
    // described as `mark`, which a test writes last.
    std::vector<std::pair<std::uint32_t, Json>> until(std::uint32_t channel, const std::string& mark) {
        std::vector<std::pair<std::uint32_t, Json>> got;
        while (auto message = next_message(*page_)) {
            got.emplace_back(message->channel, Json::parse(message->json));
            if (message->channel != channel) continue;
            for (const Json& skill : got.back().second["skills"])
                if (skill["description"] == mark) return got;
        }
        ADD_FAILURE() << "no listing with " << mark;
        return got;
    }
    void set_skills_dir(const std::optional<std::string>& dir) {
        ms::settings::Settings settings = server_->store->read_settings();
        settings.skillsDir = dir;
        MV_ASSERT_OK(server_->save_settings(settings));
    }

    std::shared_ptr<command_table::Page> page_ = std::make_shared<command_table::Page>();
    stdfs::path dir_;
    const int baseline_ = 1;
};

TEST_F(SkillCommands, ListAndOpenOnlyListedSkillFiles) {
    RecordingEditor editor;
    morvellan_test::write_file(dir_ / "alpha/SKILL.md", skill_text("alpha", "First"));
    morvellan_test::write_file(dir_ / "beta/SKILL.md", skill_text("beta", "Second"));
    stdfs::create_directory_symlink(dir_ / "loop-b", dir_ / "loop-a");
    stdfs::create_directory_symlink(dir_ / "loop-a", dir_ / "loop-b");
    ms::settings::Settings settings = server_->store->read_settings();
    settings.disabledSkills = {"beta"};
    MV_ASSERT_OK(server_->save_settings(settings));

    const Answer listed = call("list_skills");
    ASSERT_TRUE(listed.resolved) << listed.json;
    const std::string alpha = (dir_ / "alpha/SKILL.md").string();
    const std::string beta = (dir_ / "beta/SKILL.md").string();
    EXPECT_EQ(listed.json, R"({"dir":)" + Json(dir_.string()).dump() +
                               R"(,"skills":[{"name":"alpha","description":"First","path":)" + Json(alpha).dump() +
                               R"(,"enabled":true},{"name":"beta","description":"Second","path":)" + Json(beta).dump() +
                               R"(,"enabled":false}]})");

    const std::string refused = quoted("That is not a skill");
    const std::vector<std::pair<Json, std::string>> rows = {
        {{{"path", (dir_ / "alpha").string()}}, refused},  // the folder, not its SKILL.md
        {{{"path", (dir_ / "alpha/../alpha/SKILL.md").string()}}, refused},
        {{{"path", "SKILL.md"}}, refused},
        {{{"path", "/etc/passwd"}}, refused},
        {{{"path", alpha}}, "null"},
        {{{"path", beta}}, "null"},  // disabled skills open too
    };
    for (const auto& [args, answer] : rows) EXPECT_EQ(call("open_skill", args.dump()).json, answer) << args.dump();
    std::vector<std::string> opened = editor.wait_opened(2);
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{alpha, beta}));
}

TEST_F(SkillCommands, OpenTheSkillsAndPluginsFoldersMakingThem) {
    state_->manage(std::make_shared<support::Opener>());
    const morvellan_test::DefaultHandlers handlers;
    const stdfs::path skills = morvellan_test::test_dir() / "mine/skills";
    const stdfs::path plugins = morvellan_test::test_dir() / "mine/plugins";
    ms::settings::Settings settings = server_->store->read_settings();
    settings.skillsDir = "  " + skills.string() + " ";
    settings.pluginsDir = plugins.string();
    MV_ASSERT_OK(server_->save_settings(settings));
    EXPECT_EQ(call("open_skills_folder").json, "null");
    EXPECT_EQ(call("open_plugins_folder").json, "null");
    EXPECT_TRUE(stdfs::is_directory(skills));
    EXPECT_TRUE(stdfs::is_directory(plugins));
    // The handler is not waited for: the two may come in either order.
    std::vector<std::string> opened = morvellan_test::wait_recorded(handlers.files, 2);
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{plugins.string(), skills.string()}));
}

TEST_F(SkillCommands, OnlyTheLatestWatchSendsOneListingPerBurst) {
    morvellan_test::write_file(dir_ / "alpha/SKILL.md", skill_text("alpha", "v0"));
    stdfs::create_directory_symlink(dir_, dir_ / "self");  // a loop through a link: not followed
    const Answer first = call("watch_skills", R"({"onChange":"__CHANNEL__:1"})");
    ASSERT_TRUE(first.resolved) << first.json;
    EXPECT_EQ(Json::parse(first.json)["dir"], dir_.string());
    EXPECT_EQ(Json::parse(first.json)["skills"].size(), 1u);
    const Answer second = call("watch_skills", R"({"onChange":"__CHANNEL__:2"})");
    ASSERT_TRUE(second.resolved) << second.json;
    EXPECT_TRUE(eventually([&] { return threads_named("skills-watch") == baseline_ + 1; }));

    // Three edits in a row settle as one listing, on the second channel alone.
    for (const char* version : {"v1", "v2", "v3"})
        morvellan_test::write_file(dir_ / "alpha/SKILL.md", skill_text("alpha", version));
    const auto got = until(2, "v3");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 2u);

    // A new folder in the settings: listed from there, with the old dir, and not watched.
    const stdfs::path other = morvellan_test::test_dir() / "other";
    morvellan_test::write_file(other / "gamma/SKILL.md", skill_text("gamma", "elsewhere"));
    set_skills_dir(other.string());
    morvellan_test::write_file(dir_ / "alpha/SKILL.md", skill_text("alpha", "v4"));
    const auto moved = until(2, "elsewhere");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].second["dir"], dir_.string());
    EXPECT_EQ(moved[0].second["skills"].size(), 1u);

    EXPECT_EQ(call("unwatch_skills").json, "null");
    EXPECT_EQ(threads_named("skills-watch"), baseline_);
    EXPECT_EQ(call("unwatch_skills").json, "null");
}

TEST_F(SkillCommands, AMissingFolderLeavesNoWatch) {
    EXPECT_TRUE(call("watch_skills", R"({"onChange":"__CHANNEL__:1"})").resolved);
    const stdfs::path missing = morvellan_test::test_dir() / "missing";
    set_skills_dir(missing.string());
    const Answer refused = call("watch_skills", R"({"onChange":"__CHANNEL__:2"})");
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.json, quoted("Could not watch " + missing.string() + ": No such file or directory (os error 2)"));
    std::lock_guard guard(server_->skills_watch.lock);
    EXPECT_FALSE(server_->skills_watch.value.has_value());
    EXPECT_EQ(threads_named("skills-watch"), baseline_);
    const Answer bad = call("watch_skills", R"({"onChange":7})");
    EXPECT_FALSE(bad.resolved);
}

}  // namespace
}  // namespace morvellan::commands
