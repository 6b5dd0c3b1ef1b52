#include "migrate_old_files.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/read_file.h"
#include "support/sqlite3_cli.h"
#include "support/test_dir.h"

namespace morvellan_server {
namespace {

namespace fs = std::filesystem;
using morvellan_test::read_file;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class Migrate : public ::testing::Test {
protected:
    fs::path root = morvellan_test::test_dir() / "bases";
    Folders f = Folders::create(root / "roaming", root / "local", root / "cache");
};

TEST_F(Migrate, TheDatabaseMovesOnlyWhenTheDataFolderHasNone) {
    write(f.config / "morvellan.db", "old");
    write(f.config / "morvellan.db-shm", "shm");
    write(f.data / "morvellan.db", "new");
    EXPECT_EQ(migrate_old_files(f), std::vector<std::string>{});
    EXPECT_EQ(read_file(f.data / "morvellan.db"), "new");
    EXPECT_TRUE(fs::exists(f.config / "morvellan.db-shm"));

    // No WAL beside it: the other two move and the missing one is no failure.
    fs::remove(f.data / "morvellan.db");
    EXPECT_EQ(migrate_old_files(f), std::vector<std::string>{});
    EXPECT_EQ(read_file(f.data / "morvellan.db"), "old");
    EXPECT_EQ(read_file(f.data / "morvellan.db-shm"), "shm");
    EXPECT_FALSE(fs::exists(f.config / "morvellan.db"));
}

// A database whose last commits are only in its WAL, as an earlier version left it.
void make_database_with_commits_in_wal(const fs::path& folder, int rows) {
    fs::create_directories(folder);
    const fs::path live = folder / "live.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(live.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (n INTEGER);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), SQLITE_OK);
    for (int i = 0; i < rows; ++i) {
        const std::string sql = "INSERT INTO t VALUES (" + std::to_string(i) + ");";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Copied while the connection holds the commits in the WAL.
    fs::copy_file(live, folder / "morvellan.db");
    fs::copy_file(folder / "live.db-wal", folder / "morvellan.db-wal");
    sqlite3_close(db);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(folder / (std::string("live.db") + suffix));
}

TEST_F(Migrate, AFailureOfOneDatabaseFileLosesNoCommit) {
    // Across file systems a move is a copy, and a pipe in a file's place cannot be copied.
    const fs::path other = "/dev/shm";
    struct stat here {
    }, there{};
    if (::stat(morvellan_test::test_dir().c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "needs a second file system at /dev/shm";
    }
    for (const char* failing : {"morvellan.db-wal", "morvellan.db"}) {
        SCOPED_TRACE(failing);
        const fs::path config_base = other / ("morvellan-migrate-" + std::to_string(::getpid()));
        fs::remove_all(config_base);
        fs::remove_all(root);
        f = Folders::create(config_base, root / "local", root / "cache");
        make_database_with_commits_in_wal(f.config, 50);
        const fs::path real = config_base / "real";
        fs::rename(f.config / failing, real);
        ASSERT_EQ(::mkfifo((f.config / failing).c_str(), 0600), 0);

        const std::vector<std::string> first = migrate_old_files(f);
        ASSERT_EQ(first.size(), 1u);
        EXPECT_EQ(first[0].rfind(std::string(failing) + ": ", 0), 0u) << first[0];
        // Whatever failed, the database never reaches the new folder without its WAL.
        EXPECT_FALSE(fs::exists(f.data / "morvellan.db") && !fs::exists(f.data / "morvellan.db-wal"));

        // The cause goes away; the next launch completes the move.
        fs::remove(f.config / failing);
        fs::rename(real, f.config / failing);
        EXPECT_EQ(migrate_old_files(f), std::vector<std::string>{});
        EXPECT_EQ(morvellan_test::sqlite3_ok(f.data / "morvellan.db", "SELECT count(*) FROM t;"), "50\n");
        fs::remove_all(config_base);
    }
}

TEST_F(Migrate, EntriesMoveUnlessTheirNewPlaceIsTaken) {
    write(f.config / "api-sessions" / "s1.json", "session");
    write(f.config / "mcp-servers.json", R"({"mcpServers":{"a":{"command":"x"}}})");
    write(f.config / "mcp.json", R"({"mcpServers":{"b":{"command":"y"}}})");
    write(f.config / "api-providers.json", "[]");
    write(f.config / "screenshots" / "one.png", "png");
    write(f.config / "logs" / "old.log", "log");
    EXPECT_EQ(migrate_old_files(f), std::vector<std::string>{});
    EXPECT_EQ(read_file(f.data / "api-sessions" / "s1.json"), "session");
    EXPECT_EQ(read_file(f.config / "providers.json"), "[]");
    EXPECT_EQ(read_file(f.cache / "screenshots" / "one.png"), "png");
    EXPECT_EQ(read_file(f.logs / "old.log"), "log");
    // mcp.json was there first: the old name stays, and the existing file is split.
    EXPECT_TRUE(fs::exists(f.config / "mcp-servers.json"));
    EXPECT_EQ(read_file(f.config / "mcp" / "b.json"), "{\n  \"command\": \"y\"\n}");
    EXPECT_FALSE(fs::exists(f.config / "mcp.json"));
}

TEST_F(Migrate, TheMcpFileSplitsIntoOneFilePerServer) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> existing;
        std::vector<std::string> failures;
        std::vector<std::string> written;
        bool file_stays;
    };
    const std::string nul_name = std::string("{\"mcpServers\":{\"a\\u0000b\":{},\"ok\":{\"url\":\"http://h\"}}}");
    const Case cases[] = {
        {"a bad name beside a plain one",
         R"({"mcpServers":{"x/y":{"command":"c"},"plain":{"command":"c","args":["-v"]}}})",
         {},
         {"mcp.json: x/y: the name cannot be a file name"},
         {"plain"},
         true},
        {"names no file can hold",
         R"({"mcpServers":{"":{},".hidden":{},"a:b":{},"q?":{},"p|":{},"s\\t":{}}})",
         {},
         {"mcp.json: : the name cannot be a file name", "mcp.json: .hidden: the name cannot be a file name",
          "mcp.json: a:b: the name cannot be a file name", "mcp.json: p|: the name cannot be a file name",
          "mcp.json: q?: the name cannot be a file name", "mcp.json: s\\t: the name cannot be a file name"},
         {},
         true},
        {"a name holding NUL",
         nul_name,
         {},
         {std::string("mcp.json: a\0b: the name cannot be a file name", 45)},
         {"ok"},
         true},
        {"every server has its file already", R"({"mcpServers":{"a":{},"b":{}}})", {"a", "b"}, {}, {}, false},
        {"trailing text", R"({"mcpServers":{}} x)", {}, {"mcp.json: "}, {}, true},
        {"no mcpServers member", R"({"servers":{}})", {}, {}, {}, false},
        {"an empty object", "{}", {}, {}, {}, false},
        {"a name of blanks",
         R"({"mcpServers":{" ":{}," x ":{}}})",
         {},
         {"mcp.json:  : the name cannot be a file name"},
         {" x "},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        write(f.config / "mcp.json", c.file);
        for (const std::string& name : c.existing) write(f.config / "mcp" / (name + ".json"), "kept");
        const std::vector<std::string> failures = migrate_old_files(f);
        ASSERT_EQ(failures.size(), c.failures.size());
        for (std::size_t i = 0; i < failures.size(); ++i) {
            // A parse error's own text follows the prefix.
            if (c.failures[i] == "mcp.json: ")
                EXPECT_EQ(failures[i].rfind("mcp.json: ", 0), 0u) << failures[i];
            else
                EXPECT_EQ(failures[i], c.failures[i]);
        }
        for (const std::string& name : c.written) EXPECT_TRUE(fs::exists(f.config / "mcp" / (name + ".json"))) << name;
        for (const std::string& name : c.existing) EXPECT_EQ(read_file(f.config / "mcp" / (name + ".json")), "kept");
        EXPECT_EQ(fs::exists(f.config / "mcp.json"), c.file_stays);
    }
    fs::remove_all(root);
    write(f.config / "mcp.json", R"({"mcpServers":{"x/y":{},"plain":{"command":"c","args":["-v"]}}})");
    migrate_old_files(f);
    EXPECT_EQ(read_file(f.config / "mcp" / "plain.json"),
              "{\n  \"command\": \"c\",\n  \"args\": [\n    \"-v\"\n  ]\n}");
    // Values are moved as they stand, members in their order, even ones the server reader refuses.
    fs::remove_all(root);
    write(f.config / "mcp.json", R"({"mcpServers":{"t":{"type":"stdio","command":"c"},"bad":{"args":"x"}}})");
    EXPECT_EQ(migrate_old_files(f), std::vector<std::string>{});
    EXPECT_EQ(read_file(f.config / "mcp" / "t.json"), "{\n  \"type\": \"stdio\",\n  \"command\": \"c\"\n}");
    EXPECT_EQ(read_file(f.config / "mcp" / "bad.json"), "{\n  \"args\": \"x\"\n}");
    fs::remove_all(root);
    write(f.config / "mcp.json", R"({"mcpServers":{"x/y":{},"plain":{"command":"c","args":["-v"]}}})");
    migrate_old_files(f);
    // Tried again next launch; the written file is not rewritten.
    write(f.config / "mcp" / "plain.json", "kept");
    EXPECT_EQ(migrate_old_files(f), std::vector<std::string>{"mcp.json: x/y: the name cannot be a file name"});
    EXPECT_EQ(read_file(f.config / "mcp" / "plain.json"), "kept");
}

TEST_F(Migrate, LeftoversGoWithoutFollowingLinks) {
    const fs::path outside = morvellan_test::test_dir() / "users-own";
    write(outside / "precious.txt", "mine");
    fs::create_directories(f.config);
    fs::create_directory_symlink(outside, f.config / "claude");
    write(f.config / "codex" / "deep" / "file", "x");
    write(f.config / "hooks.log", "log");
    write(f.config / "mcp-relay.json", "{}");
    write(f.config / "keep.json", "{}");
    EXPECT_EQ(migrate_old_files(f), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.config / "claude")));
    EXPECT_EQ(read_file(outside / "precious.txt"), "mine");
    EXPECT_FALSE(fs::exists(f.config / "codex"));
    EXPECT_FALSE(fs::exists(f.config / "hooks.log"));
    EXPECT_FALSE(fs::exists(f.config / "mcp-relay.json"));
    EXPECT_TRUE(fs::exists(f.config / "keep.json"));

    // With the state folder the configuration folder, the relay file is the live one.
    Folders same = f;
    same.state = f.config;
    write(f.config / "mcp-relay.json", "{}");
    migrate_old_files(same);
    EXPECT_TRUE(fs::exists(f.config / "mcp-relay.json"));
}

}  // namespace
}  // namespace morvellan_server
