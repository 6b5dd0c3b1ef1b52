#include "commands/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_table/calls.h"
#include "command_table/table.h"
#include "commands/app_icon.h"
#include "commands/command_server.h"
#include "commands/write_lock.h"
#include "json/codec.h"
#include "server.h"
#include "settings/settings.h"
#include "support/result_assert.h"

namespace morvellan::commands {
namespace {

namespace fs = std::filesystem;
using command_table::Answer;
using command_table::AppHandle;
using command_table::Arm;
using command_table::make_call;
using command_table::ManagedState;
using morvellan_server::Server;
using Json = nlohmann::json;

// A real server on the test's HOME behind the real table with the settings bodies set, and an
// icon setter that records the logo it was given and the logo stored at that moment.
class SettingsCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = quiet_server();
        MV_ASSERT_OK(created);
        server_ = *created;
        state_->manage(server_);
        state_->manage(std::make_shared<AppIcon>(AppIcon{[this](const std::optional<std::string>& logo) {
            icons_.push_back(logo.value_or("none") + " stored " +
                             server_->store->read_settings().logo.value_or("none"));
        }}));
        MV_ASSERT_OK(register_settings_commands(table_));
    }

    Answer task(const std::string& command, const std::string& args) {
        command_table::Answers answers;
        EXPECT_TRUE(table_.invoke_handler(make_call(command, args, AppHandle(state_), answers.resolver())));
        EXPECT_TRUE(answers.wait_for(1)) << command;
        const auto got = answers.all();
        EXPECT_EQ(got.size(), 1u);
        return got.empty() ? Answer{} : got[0].answer;
    }
    // The stored settings with another logo (null for none), as save_settings' argument.
    std::string with_logo(const Json& logo) {
        Json settings = Json::parse(morvellan_server::json::to_text(server_->store->read_settings()));
        settings["logo"] = logo;
        return Json{{"settings", settings}}.dump();
    }
    Answer save(const Json& logo) { return call_at_once(table_, "save_settings", with_logo(logo), state_); }
    static fs::path database() { return fs::path(std::getenv("HOME")) / ".local/share/morvellan/morvellan.db"; }

    std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
    std::shared_ptr<Server> server_;
    command_table::CommandTable table_;
    std::vector<std::string> icons_;
};

TEST_F(SettingsCommands, DefaultRulesAreTheTwentySixWhateverTheArguments) {
    EXPECT_EQ(table_.arm_of("default_permission_rules"), Arm::Task);
    std::string golden = "[";
    const auto add = [&](const char* pattern, const char* effect) {
        if (golden.size() > 1) golden += ",";
        golden += R"({"id":"default:)" + std::string(pattern) + R"(","kind":"command","pattern":")" + pattern +
                  R"(","effect":")" + effect + R"("})";
    };
    for (const char* p :
         {"cd",    "ls",   "pwd",  "cat",  "head", "tail", "wc",         "grep",     "rg",      "echo",
          "which", "file", "stat", "tree", "du",   "df",   "git status", "git diff", "git log", "git show"})
        add(p, "allow");
    for (const char* p : {"sudo", "rm", "git push", "git reset", "git clean", "dd"}) add(p, "ask");
    golden += "]";
    const std::string settings_before = morvellan_server::json::to_text(server_->store->read_settings());
    for (const char* args : {"{}", R"({"id":"x","rules":[],"settings":null})", "[]"}) {
        const Answer a = task("default_permission_rules", args);
        EXPECT_TRUE(a.resolved) << args;
        EXPECT_EQ(a.json, golden) << args;
        EXPECT_EQ(Json::parse(a.json).size(), 26u);
    }
    EXPECT_EQ(morvellan_server::json::to_text(server_->store->read_settings()), settings_before);
}

TEST_F(SettingsCommands, TheIconFollowsOnlyAChangedLogoAfterTheSave) {
    EXPECT_EQ(table_.arm_of("save_settings"), Arm::Immediate);
    const struct {
        Json logo;
        std::vector<std::string> icons;  // every call of the setter so far
    } rows[] = {
        {nullptr, {}},  // none and none are equal
        {"midnight", {"midnight stored midnight"}},
        {"midnight", {"midnight stored midnight"}},
        {"Midnight", {"midnight stored midnight", "Midnight stored Midnight"}},  // byte for byte
        {"Midnight\xC3\xA9",
         {"midnight stored midnight", "Midnight stored Midnight", "Midnight\xC3\xA9 stored Midnight\xC3\xA9"}},
        {nullptr,
         {"midnight stored midnight", "Midnight stored Midnight", "Midnight\xC3\xA9 stored Midnight\xC3\xA9",
          "none stored none"}},
    };
    for (const auto& row : rows) {
        const Answer a = save(row.logo);
        EXPECT_EQ(a.json, "null") << row.logo;
        EXPECT_EQ(icons_, row.icons) << row.logo;
    }
}

// The headless shell manages an empty setter; a changed logo is saved and nothing else happens.
TEST_F(SettingsCommands, AnEmptyOrMissingIconSetterOnlySaves) {
    int n = 0;
    for (const bool managed : {true, false}) {
        auto state = std::make_shared<ManagedState>();
        state->manage(server_);
        if (managed) state->manage(std::make_shared<AppIcon>());
        const std::string logo = "dawn" + std::to_string(++n);
        EXPECT_EQ(call_at_once(table_, "save_settings", with_logo(logo), state).json, "null") << managed;
        EXPECT_EQ(server_->store->read_settings().logo, logo);
    }
    EXPECT_EQ(icons_, std::vector<std::string>{});
}

// Another process holds the database's write lock: the save fails with the store's text, the
// icon stays as it was, and the next start reads the old settings.
TEST_F(SettingsCommands, AFailedSaveLeavesTheIconAndTheStoredSettings) {
    ASSERT_EQ(save("midnight").json, "null");
    icons_.clear();
    morvellan_test::HeldWriteLock lock(database());
    ASSERT_TRUE(lock.held());
    const Answer failed = save("dawn");
    lock.release();

    EXPECT_FALSE(failed.resolved);
    const std::string text = Json::parse(failed.json).get<std::string>();
    EXPECT_TRUE(text.starts_with("Database error: ")) << text;
    EXPECT_NE(text.find("locked"), std::string::npos) << text;
    EXPECT_EQ(icons_, std::vector<std::string>{});
    EXPECT_EQ(server_->store->read_settings().logo, "midnight");

    state_ = std::make_shared<ManagedState>();
    server_.reset();
    auto again = quiet_server();
    MV_ASSERT_OK(again);
    EXPECT_EQ((*again)->store->read_settings().logo, "midnight");
}

}  // namespace
}  // namespace morvellan::commands
