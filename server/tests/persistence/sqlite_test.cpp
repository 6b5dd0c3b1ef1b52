#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "persistence/sqlite/connection.h"
#include "persistence/sqlite/statement.h"
#include "persistence/sqlite/transaction.h"
#include "support/result_assert.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"

namespace morvellan_server::persistence {
namespace {

using morvellan_test::sqlite3_ok;

std::filesystem::path db_path() { return morvellan_test::test_dir() / "t.db"; }

sqlite::Connection open_db() {
    auto db = sqlite::Connection::open(db_path());
    MV_EXPECT_OK(db);
    return std::move(db).value();
}

std::string count(const std::string& table) { return sqlite3_ok(db_path(), "SELECT COUNT(*) FROM " + table + ";"); }

TEST(Sqlite, OpenIsSerialisedAndCloseOnExec) {
    auto db = open_db();
    MV_ASSERT_OK(db.execute("CREATE TABLE t (x)"));
    // FULLMUTEX gives the handle its own mutex.
    EXPECT_NE(sqlite3_db_mutex(db.handle()), nullptr);
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target != db_path()) continue;
        ++found;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_GE(found, 1);
}

TEST(Sqlite, OpenFailureNamesThePath) {
    auto db = sqlite::Connection::open(morvellan_test::test_dir() / "missing" / "x.db");
    ASSERT_FALSE(db);
    EXPECT_NE(db.error().find("missing/x.db"), std::string::npos) << db.error();
    EXPECT_FALSE(sqlite::Connection::open(morvellan_test::test_dir() / "absent.db", sqlite::OpenMode::ReadOnly));
}

// The 64-bit unsigned values of records (times, token counts) never wrap into negative numbers.
TEST(Sqlite, UnsignedAboveTheSignedRangeIsRefusedAndNothingWritten) {
    auto db = open_db();
    MV_ASSERT_OK(db.execute("CREATE TABLE t (x INTEGER)"));
    const std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
    for (const std::uint64_t v : {largest + 1, std::numeric_limits<std::uint64_t>::max()}) {
        auto st = db.prepare("INSERT INTO t (x) VALUES (?1)");
        ASSERT_TRUE(st);
        auto bound = st->bind(1, v);
        ASSERT_FALSE(bound);
        EXPECT_EQ(bound.error(),
                  "the value " + std::to_string(v) + " of parameter ?1 is too large for a database integer");
        // bind_all stops at the refused value.
        auto st2 = db.prepare("INSERT INTO t (x) VALUES (?1 + ?2)");
        ASSERT_TRUE(st2);
        EXPECT_FALSE(st2->bind_all(std::uint64_t{1}, v));
    }
    EXPECT_EQ(count("t"), "0\n");

    auto st = db.prepare("INSERT INTO t (x) VALUES (?1)");
    ASSERT_TRUE(st->bind(1, largest));
    ASSERT_TRUE(st->run());
    EXPECT_EQ(sqlite3_ok(db_path(), "SELECT x FROM t;"), std::to_string(largest) + "\n");
}

// A row with bytes that are not UTF-8 could not be read back, which would fail every later load.
TEST(Sqlite, TextThatIsNotUtf8IsRefusedAtBindAndNothingWritten) {
    auto db = open_db();
    MV_ASSERT_OK(db.execute("CREATE TABLE t (a TEXT, b TEXT)"));
    const std::pair<std::string, std::size_t> bad[] = {
        {"\xFF", 0},     {"plain ascii text!\xC3(", 17}, {"\xE2\x82", 0},
        {"\xC0\xAF", 0}, {"ok \xED\xA0\x80", 3},         {"\xF4\x90\x80\x80", 0},
    };
    for (const auto& [text, at] : bad) {
        auto st = db.prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
        ASSERT_TRUE(st);
        const auto s = st->bind_all(std::string("fine"), text);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "the text of parameter ?2 is not valid UTF-8 (byte " + std::to_string(at) + ")");
    }
    EXPECT_EQ(count("t"), "0\n");
    auto st = db.prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
    ASSERT_TRUE(st->bind_all(std::string("caf\xC3\xA9 \xF0\x9F\x98\x80"), std::string(100000, 'x') + "\xE2\x82\xAC"));
    ASSERT_TRUE(st->run());
    EXPECT_EQ(count("t"), "1\n");
}

// A view with no storage behind it is the empty text, never NULL.
TEST(Sqlite, EmptyViewBindsTheEmptyText) {
    auto db = open_db();
    MV_ASSERT_OK(db.execute("CREATE TABLE t (a TEXT NOT NULL, b TEXT NOT NULL)"));
    auto st = db.prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
    ASSERT_TRUE(st->bind_all(std::string_view(), std::string()));
    ASSERT_TRUE(st->run());
    EXPECT_EQ(sqlite3_ok(db_path(), "SELECT quote(a), quote(b) FROM t;"), "''|''\n");
}

// A cached statement is kept, comes back reset, and never holds a read open once handed back.
TEST(Sqlite, CachedStatementsAreKeptAndHandedBackReset) {
    auto db = open_db();
    MV_ASSERT_OK(db.execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
    const char* sql = "SELECT v FROM t ORDER BY v";
    auto busy = [&] {
        for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) {
            if (sqlite3_stmt_busy(s)) return true;
        }
        return false;
    };
    const sqlite::Statement* kept = nullptr;
    for (int round = 0; round < 2; ++round) {
        auto st = db.cached(sql);
        ASSERT_TRUE(st);
        if (kept != nullptr) {
            EXPECT_EQ(&**st, kept);
        }
        kept = &**st;
        ASSERT_TRUE(*(*st)->step());
        EXPECT_EQ(*(*st)->integer(0), 1);  // from the first row again

        // Borrowed again while lent: a statement of its own, working alongside.
        auto again = db.cached(sql);
        ASSERT_TRUE(again);
        EXPECT_NE(&**again, kept);
        ASSERT_TRUE(*(*again)->step());
        EXPECT_EQ(*(*again)->integer(0), 1);
        ASSERT_TRUE(*(*st)->step());
        EXPECT_EQ(*(*st)->integer(0), 2);
    }
    EXPECT_FALSE(busy());
    // Another connection changing the schema does not break the kept statement.
    sqlite3_ok(db_path(), "ALTER TABLE t ADD COLUMN w TEXT; INSERT INTO t (v) VALUES (0);");
    auto st = db.cached(sql);
    ASSERT_TRUE(*(*st)->step());
    EXPECT_EQ(*(*st)->integer(0), 0);
}

TEST(Sqlite, ValuesAreBoundNeverSpliced) {
    auto db = open_db();
    MV_ASSERT_OK(db.execute("CREATE TABLE t (a, b, c, d, e)"));
    auto st = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(st);
    const std::string hostile = "x'); DROP TABLE t; --";
    ASSERT_TRUE(st->bind_all(hostile, std::int64_t{-7}, true, std::optional<std::string>(), 0.5));
    ASSERT_TRUE(st->run());
    EXPECT_EQ(sqlite3_ok(db_path(), "SELECT a, b, c, quote(d), e FROM t;"), hostile + "|-7|1|NULL|0.5\n");
    EXPECT_FALSE(st->bind(6, 1));  // no such parameter
}

// Getters take only their own kind; NULL only where they are optional.
TEST(Sqlite, TypedGetters) {
    auto db = open_db();
    auto st = db.prepare("SELECT 5, -3, 'text', 2.5, X'00', NULL, CAST(X'FF' AS TEXT), 0, 4294967296");
    ASSERT_TRUE(st);
    ASSERT_TRUE(*st->step());
    enum { Int, Neg, Text, Real, Blob, Null, BadUtf8, Zero, Big };
    EXPECT_EQ(*st->integer(Int), 5);
    EXPECT_EQ(*st->unsigned_integer(Int), 5u);
    EXPECT_EQ(*st->unsigned32(Int), 5u);
    EXPECT_TRUE(*st->flag(Int));
    EXPECT_FALSE(*st->flag(Zero));
    EXPECT_EQ(*st->integer(Neg), -3);
    EXPECT_FALSE(st->unsigned_integer(Neg));
    EXPECT_FALSE(st->optional_unsigned(Neg));
    EXPECT_FALSE(st->unsigned32(Big));
    EXPECT_EQ(*st->text(Text), "text");
    EXPECT_EQ(**st->optional_text(Text), "text");

    for (int column : {Text, Real, Blob, Null}) {
        EXPECT_FALSE(st->integer(column)) << column;
        EXPECT_FALSE(st->flag(column)) << column;
    }
    for (int column : {Int, Real, Blob, Null, BadUtf8}) EXPECT_FALSE(st->text(column)) << column;
    for (int column : {Int, Real, Blob, BadUtf8}) EXPECT_FALSE(st->optional_text(column)) << column;
    EXPECT_EQ(*st->optional_text(Null), std::nullopt);
    EXPECT_EQ(*st->optional_integer(Null), std::nullopt);
    EXPECT_EQ(*st->optional_unsigned(Null), std::nullopt);
    EXPECT_FALSE(st->optional_integer(Text));
    EXPECT_FALSE(st->text(99));

    EXPECT_EQ(st->integer(Text).error(), "invalid column type Text at index 2 ('text')");
    EXPECT_EQ(st->text(BadUtf8).error(),
              "conversion error from type Text at index 6 (CAST(X'FF' AS TEXT)): invalid UTF-8");
    EXPECT_EQ(st->unsigned_integer(Neg).error(),
              "conversion error from type Integer at index 1 (-3): the value -3 is negative");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    auto db = open_db();
    MV_ASSERT_OK(db.execute("CREATE TABLE t (x)"));
    {
        auto tx = sqlite::Transaction::begin(db);
        ASSERT_TRUE(tx);
        EXPECT_TRUE(db.in_transaction());
        MV_ASSERT_OK(db.execute("INSERT INTO t VALUES (1)"));
        // A second BEGIN on the same connection is refused; the first goes on.
        EXPECT_FALSE(sqlite::Transaction::begin(db));
        EXPECT_TRUE(db.in_transaction());
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count("t"), "0\n");
    {
        auto tx = sqlite::Transaction::begin(db);
        MV_ASSERT_OK(db.execute("INSERT INTO t VALUES (2)"));
        ASSERT_TRUE(tx->commit());
        EXPECT_FALSE(tx->commit());
    }
    EXPECT_EQ(count("t"), "1\n");
    {
        // A failing statement inside leaves the transaction open; the end rolls all of it back.
        auto tx = sqlite::Transaction::begin(db);
        MV_ASSERT_OK(db.execute("INSERT INTO t VALUES (3)"));
        EXPECT_FALSE(db.execute("INSERT INTO missing VALUES (4)"));
        auto moved = std::move(*tx);
    }
    EXPECT_EQ(count("t"), "1\n");
}

TEST(Sqlite, ScriptStopsAtTheFirstFailure) {
    auto db = open_db();
    auto s = db.execute("CREATE TABLE a (x); INSERT INTO missing VALUES (1); CREATE TABLE b (x);  -- done\n");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "no such table: missing");
    EXPECT_EQ(sqlite3_ok(db_path(), "SELECT name FROM sqlite_master ORDER BY name;"), "a\n");
    MV_EXPECT_OK(db.execute("  -- only a comment\n"));
}

TEST(Sqlite, EachRowAndReset) {
    auto db = open_db();
    ASSERT_TRUE(db.execute("CREATE TABLE t (k TEXT, v INTEGER); INSERT INTO t VALUES ('a', 1), ('b', 2), ('a', 3)"));
    auto st = db.prepare("SELECT v FROM t WHERE k = ?1 ORDER BY v");
    ASSERT_TRUE(st);
    for (const auto& [key, want] : {std::pair{"a", 4}, std::pair{"b", 2}, std::pair{"c", 0}}) {
        st->reset();
        ASSERT_TRUE(st->bind(1, key));
        std::int64_t sum = 0;
        ASSERT_TRUE(st->each_row([&](sqlite::Statement& row) -> morvellan_server::Status {
            auto v = MV_TRY(row.integer(0));
            sum += v;
            return {};
        }));
        EXPECT_EQ(sum, want) << key;
    }
    // The first failing row ends the walk with its failure.
    auto bad = db.prepare("SELECT k FROM t ORDER BY v");
    int seen = 0;
    auto s = bad->each_row([&](sqlite::Statement& row) -> morvellan_server::Status {
        ++seen;
        MV_TRY(row.integer(0));
        return {};
    });
    EXPECT_FALSE(s);
    EXPECT_EQ(seen, 1);
}

// Another program's database may hold any bytes: they read as U+FFFD, and a value of another kind
// still fails, null included.
TEST(Sqlite, LossyTextReplacesBadBytesAndRefusesOtherKinds) {
    auto db = open_db();
    MV_ASSERT_OK(db.execute("CREATE TABLE t (n INTEGER, v)"));
    sqlite3_ok(db_path(), "INSERT INTO t VALUES (1, CAST(X'61FF62' AS TEXT)), (2, 'plain'), (3, NULL), (4, 7);");
    auto st = db.prepare("SELECT v FROM t ORDER BY n");
    ASSERT_TRUE(st);
    const std::pair<std::string, std::string> want[] = {
        {"a\xEF\xBF\xBD"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"plain", "plain"},
        {"err invalid column type Null at index 0 (v)", "none"},
        {"err invalid column type Integer at index 0 (v)", "err invalid column type Integer at index 0 (v)"},
    };
    for (const auto& [lossy, optional] : want) {
        MV_ASSERT_OK_AND_ASSIGN(const bool more, st->step());
        ASSERT_TRUE(more);
        auto one = st->lossy_text(0);
        EXPECT_EQ(one ? *one : "err " + one.error(), lossy);
        auto maybe = st->optional_lossy_text(0);
        EXPECT_EQ(maybe ? maybe->value_or("none") : "err " + maybe.error(), optional);
    }
}

// A read waits for another process's exclusive lock up to the busy time-out; without one it fails
// at once.
TEST(Sqlite, BusyTimeoutWaitsForAnotherProcessLock) {
    sqlite3_ok(db_path(), "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);");
    auto read_count = [](std::chrono::milliseconds timeout) -> Result<std::int64_t> {
        auto db = MV_TRY(sqlite::Connection::open(db_path(), sqlite::OpenMode::ReadOnly));
        MV_TRY(db.set_busy_timeout(timeout));
        auto st = MV_TRY(db.prepare("SELECT COUNT(*) FROM t"));
        MV_TRY(st.step());
        return st.integer(0);
    };
    {
        morvellan_test::Sqlite3Exclusive holder(db_path(), std::chrono::seconds(2));
        ASSERT_TRUE(holder.held());
        auto at_once = read_count(std::chrono::milliseconds(0));
        ASSERT_FALSE(at_once);
        EXPECT_NE(at_once.error().find("locked"), std::string::npos) << at_once.error();
        auto waited = read_count(std::chrono::seconds(20));
        MV_ASSERT_OK(waited);
        EXPECT_EQ(*waited, 2);
        EXPECT_EQ(holder.wait(), 0);
    }
}

}  // namespace
}  // namespace morvellan_server::persistence
