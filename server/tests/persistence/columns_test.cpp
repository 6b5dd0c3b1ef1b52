#include "persistence/columns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "persistence/migrations/runner.h"
#include "persistence/sqlite/connection.h"
#include "persistence/threads/side_keys.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"
#include "types/access_mode.h"
#include "types/agent_kind.h"

namespace morvellan_server::persistence {
using types::AccessMode;
using types::AgentKind;

namespace column_records {

struct Pair {
    std::string name;
    std::uint64_t at = 0;
    bool operator==(const Pair&) const = default;
};
MV_JSON_RECORD(Pair);
MV_JSON_RECORD(Pair) {
    static const auto d = json::record<Pair>("Pair", {
                                                         json::required<&Pair::name>("name"),
                                                         json::required<&Pair::at>("at"),
                                                     });
    return d;
}

}  // namespace column_records

namespace {

using column_records::Pair;

TEST(Columns, EnumTextsComeFromTheJsonForm) {
    EXPECT_EQ(columns::enum_text(AgentKind::Antigravity), "antigravity");
    EXPECT_EQ(columns::enum_text(AccessMode::AutoAcceptEdits), "auto-accept-edits");

    auto db = sqlite::Connection::open(morvellan_test::test_dir() / "t.db");
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT 'gemini', 'Claude', 5, 'full-access'");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(*columns::enum_from_text<AgentKind>(*st, 0), AgentKind::Antigravity);
    EXPECT_EQ(columns::enum_from_text<AgentKind>(*st, 1).error(),
              "conversion error from type Text at index 1 ('Claude'): unknown variant `Claude`, expected one of "
              "`claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`");
    EXPECT_FALSE(columns::enum_from_text<AgentKind>(*st, 2));
    EXPECT_EQ(*columns::enum_from_text<AccessMode>(*st, 3), AccessMode::FullAccess);
}

TEST(Columns, UnreadableJsonGivesTheEmptyValue) {
    EXPECT_EQ(columns::to_json(std::vector<std::string>{}), "[]");
    EXPECT_EQ(columns::to_json(std::vector<std::string>{"a b", "c"}), R"(["a b","c"])");
    EXPECT_EQ(columns::to_json(std::optional<Pair>()), std::nullopt);
    EXPECT_EQ(columns::to_json(std::optional<Pair>(Pair{"x", 5})), R"({"name":"x","at":5})");

    using Files = std::vector<std::string>;
    EXPECT_EQ(columns::list_from_json<std::string>(R"(["a","b"])"), (Files{"a", "b"}));
    for (const char* bad : {"null", "{", "", "[1]", "\"a\"", "[\"a\"] x"}) {
        EXPECT_TRUE(columns::list_from_json<std::string>(bad).empty()) << bad;
    }
    EXPECT_EQ(columns::record_from_json<Pair>(R"({"name":"x","at":5})"), (Pair{"x", 5}));
    for (const char* bad : {"5", "not json", "{}", R"({"name":"x","at":-1})", "null"}) {
        EXPECT_EQ(columns::record_from_json<Pair>(bad), std::nullopt) << bad;
    }
}

// A JSON column must still hold text: another kind fails the row, NULL only where none is allowed.
TEST(Columns, JsonColumnsTakeOnlyText) {
    auto db = sqlite::Connection::open(morvellan_test::test_dir() / "t.db");
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT '[\"a\"]', 'nope', NULL, 7, X'5B5D', '{\"name\":\"n\",\"at\":1}'");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(*columns::list_column<std::string>(*st, 0), std::vector<std::string>{"a"});
    EXPECT_TRUE(columns::list_column<std::string>(*st, 1)->empty());
    EXPECT_FALSE(columns::list_column<std::string>(*st, 2));
    EXPECT_FALSE(columns::list_column<std::string>(*st, 3));
    EXPECT_FALSE(columns::list_column<std::string>(*st, 4));
    EXPECT_EQ(*columns::record_column<Pair>(*st, 2), std::nullopt);
    EXPECT_EQ(*columns::record_column<Pair>(*st, 1), std::nullopt);
    EXPECT_EQ(*columns::record_column<Pair>(*st, 5), (Pair{"n", 1}));
    EXPECT_FALSE(columns::record_column<Pair>(*st, 3));
}

TEST(SideKeys, KeysAreThePrefixesAndTheId) {
    const auto keys = threads::side_keys("chat-1");
    EXPECT_EQ(keys[0], "compact-window:chat-1");
    EXPECT_EQ(keys[1], "chat-background:chat-1");
    EXPECT_EQ(keys[2], "favorite:chat-1");
    EXPECT_EQ(keys[3], "pinned:chat-1");
}

TEST(SideKeys, CompactWindowValues) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"200000", 200000},
        {"+5", 5},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"-5", std::nullopt},
        {"5 ", std::nullopt},
        {" 5", std::nullopt},
        {"5x", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(threads::parse_compact_window(in), want) << '"' << in << '"';
}

TEST(SideKeys, WriteReplacesAndNoneDeletes) {
    const auto path = morvellan_test::test_dir() / "t.db";
    auto db = sqlite::Connection::open(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(morvellan_server::persistence::migrations::run_migrations(*db));
    {
        auto tx = sqlite::Transaction::begin(*db);
        ASSERT_TRUE(threads::write_side_key(*tx, "favorite:a", "1"));
        ASSERT_TRUE(threads::write_side_key(*tx, "pinned:a", "1"));
        ASSERT_TRUE(threads::write_side_key(*tx, "favorite:a", "x"));
        ASSERT_TRUE(threads::write_side_key(*tx, "pinned:a", std::nullopt));
        ASSERT_TRUE(threads::write_side_key(*tx, "pinned:never", std::nullopt));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(morvellan_test::sqlite3_ok(path, "SELECT key, value FROM app_state ORDER BY key;"), "favorite:a|x\n");
}

}  // namespace
}  // namespace morvellan_server::persistence
