#include "persistence/settings/settings_rows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "logging/app_log.h"
#include "logging/log.h"
#include "persistence/db_fixture.h"
#include "settings/settings.h"
#include "support/result_assert.h"

namespace morvellan_server::persistence {
namespace {

namespace psettings = persistence::settings;
namespace settings = morvellan_server::settings;
using settings::LogLevel;
using settings::Settings;
using types::Project;

class SettingsRows : public morvellan_test::MigratedDb {
protected:
    // The stored text of `s`, with members edited as an older build might have left them.
    static std::string stored(const Settings& s, const std::function<void(json::Value&)>& edit = {}) {
        json::Value v = *json::parse(morvellan_server::settings::stored_json(s));
        if (edit) edit(v);
        return json::write_text(v);
    }
    void store_row(const std::string& text) {
        auto st = db().prepare("INSERT OR REPLACE INTO settings (id, json) VALUES (1, ?1)");
        ASSERT_TRUE(st && st->bind(1, text) && st->run());
    }
    Settings load() {
        auto s = psettings::load_settings(db());
        MV_EXPECT_OK(s);
        return s ? *s : Settings{};
    }
    static Settings defaults_fixed() {
        Settings s;
        morvellan_server::settings::apply_load_fixes(s);
        return s;
    }
};

TEST_F(SettingsRows, EmptyDatabaseGivesFixedDefaultsAndWritesNothing) {
    const Settings s = load();
    EXPECT_EQ(s, defaults_fixed());
    EXPECT_TRUE(s.permissions.seeded);
    EXPECT_FALSE(s.permissions.everywhere.rules.empty());
    EXPECT_TRUE(s.tokens.compactWindowDefaulted);
    EXPECT_EQ(s.tokens.claudeCompactWindow, 200000u);
    EXPECT_TRUE(s.projects.empty());
    EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM settings) + (SELECT COUNT(*) FROM app_state);"), "0\n");
}

TEST_F(SettingsRows, UnreadableRowIsKeptAndDefaultsTakeItsPlace) {
    const auto launch = morvellan_test::test_dir() / "launch";
    std::filesystem::create_directories(launch);
    ASSERT_TRUE(morvellan_server::logging::start_app_log(launch));
    sql("INSERT INTO projects VALUES ('p', 'P', '/p', 0);");
    for (const char* text : {"{", "[1,2]"}) {
        store_row(text);
        const Settings s = load();
        Settings want = defaults_fixed();
        want.projects = {{"p", "P", "/p"}};
        EXPECT_EQ(s, want);
        // A later load replaces what an earlier one kept; the row itself stays until the next save.
        EXPECT_EQ(sql("SELECT key, value FROM app_state;"), std::string("unreadable_settings|") + text + "\n");
        EXPECT_EQ(sql("SELECT json FROM settings;"), std::string(text) + "\n");
    }
    morvellan_server::logging::flush_all();
    std::ifstream in(launch / "main.log");
    std::vector<std::string> warnings;
    for (std::string line; std::getline(in, line);) {
        if (line.find("[warning] the saved settings are not valid JSON (") != std::string::npos &&
            line.ends_with("); starting from defaults")) {
            warnings.push_back(line);
        }
    }
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("at line 1 column"), std::string::npos) << warnings[0];
}

TEST_F(SettingsRows, RowThatIsNotTextFailsTheLoad) {
    sql("INSERT INTO settings VALUES (1, X'7B7D');");
    auto s = psettings::load_settings(db());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "invalid column type Blob at index 0 (json)");
}

TEST_F(SettingsRows, ImportLogSwitchOfOlderRowsTurnsTheImportsLogOff) {
    Settings older;
    older.logging.imports = LogLevel::Debug;
    store_row(stored(older, [](json::Value& v) { v["importLogDisabled"] = true; }));
    Settings s = load();
    EXPECT_EQ(s.logging.imports, LogLevel::Off);
    MV_ASSERT_OK(in_transaction([&](sqlite::Transaction& tx) { return psettings::save_settings(tx, s); }));
    const json::Value row = *json::parse(sql("SELECT json FROM settings;"));
    EXPECT_EQ(row["logging"]["imports"], "off");
    EXPECT_FALSE(row.contains("importLogDisabled"));
}

TEST_F(SettingsRows, CompactWindowIsMovedOnce) {
    struct Case {
        bool defaulted;
        std::uint64_t window;
        std::uint64_t want;
    };
    for (const Case& c : {Case{false, 0, 200000}, Case{false, 150000, 150000}, Case{true, 0, 0}}) {
        Settings older;
        older.tokens.compactWindowDefaulted = c.defaulted;
        older.tokens.claudeCompactWindow = c.window;
        store_row(stored(older));
        const Settings s = load();
        EXPECT_EQ(s.tokens.claudeCompactWindow, c.want) << c.defaulted << " " << c.window;
        EXPECT_TRUE(s.tokens.compactWindowDefaulted);
    }
}

TEST_F(SettingsRows, ProjectsComeFromTheirTableOnly) {
    store_row(stored(Settings{}, [](json::Value& v) {
        v["projects"] = json::Value::array({json::Value{{"id", "x"}, {"name", "X"}, {"path", "/x"}}});
    }));
    EXPECT_TRUE(load().projects.empty());
}

TEST_F(SettingsRows, SaveWritesTheRowWithoutProjectsAndTheTable) {
    Settings s = defaults_fixed();
    s.onboarded = true;
    s.projects = {{"a", "A", "/a"}, {"b", "B", "/b"}, {"c", "C", "/c"}};
    MV_ASSERT_OK(in_transaction([&](sqlite::Transaction& tx) { return psettings::save_settings(tx, s); }));
    EXPECT_EQ(sql("SELECT id, position FROM projects ORDER BY position;"), "a|0\nb|1\nc|2\n");
    const json::Value row = *json::parse(sql("SELECT json FROM settings WHERE id = 1;"));
    EXPECT_EQ(row["projects"], json::Value::array());
    EXPECT_EQ(row["onboarded"], true);
    EXPECT_EQ(load(), s);

    // Saving again replaces the one row.
    s.onboarded = false;
    MV_ASSERT_OK(in_transaction([&](sqlite::Transaction& tx) { return psettings::save_settings(tx, s); }));
    EXPECT_EQ(sql("SELECT COUNT(*) FROM settings;"), "1\n");
    EXPECT_EQ(load(), s);
}

TEST_F(SettingsRows, RepeatedPathFailsAndTheCallerRollsAllOfItBack) {
    Settings s = defaults_fixed();
    s.projects = {{"a", "A", "/a"}};
    MV_ASSERT_OK(in_transaction([&](sqlite::Transaction& tx) { return psettings::save_settings(tx, s); }));
    const std::string before = sql(".dump");

    Settings next = s;
    next.onboarded = true;
    next.projects = {{"x", "X", "/same"}, {"y", "Y", "/same"}};
    auto status = in_transaction([&](sqlite::Transaction& tx) { return psettings::save_settings(tx, next); });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "UNIQUE constraint failed: projects.path");
    EXPECT_EQ(sql(".dump"), before);
}

}  // namespace
}  // namespace morvellan_server::persistence
