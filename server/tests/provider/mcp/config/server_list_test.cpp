// The application's server list on real files and the key store's file: saving with its secrets
// split off, renaming, removing, restarting, the listed states, and the names that are refused.
#include "provider/mcp/config/server_list.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "provider/api/config/folder.h"
#include "provider/api/config/keys.h"
#include "provider/mcp/config/files.h"
#include "provider/mcp/pool/pool.h"
#include "provider/mcp/tool_server.h"
#include "support/own_process.h"
#include "support/result_assert.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::provider::mcp::config {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using morvellan_test::read_file;
using morvellan_test::tool_server;

constexpr auto kHangGuard = 60s;
constexpr std::string_view kNameRule = kServerNameRule;

fs::path folder() { return morvellan_test::test_dir() / "config"; }

void use_test_folders() {
    ASSERT_TRUE(api::config::set_config_folder(folder()));
    set_config_folder(folder());
}

std::optional<Secrets> stored_secrets(const std::string& name) {
    std::optional<std::string> text = api::config::read_key(secrets_key(name));
    if (!text) return std::nullopt;
    Result<Secrets> secrets = secrets_from_text(*text);
    return secrets ? std::optional<Secrets>(*secrets) : std::nullopt;
}

std::shared_ptr<pool::PoolEntry> entry_of(const std::string& name) {
    pool::PoolGuard pool = pool::lock_pool();
    auto found = pool.map.find(name);
    return found == pool.map.end() ? nullptr : found->second;
}

McpServer http(std::string url) {
    McpServer server;
    server.url = std::move(url);
    return server;
}

const McpServerEntry* listed(const std::vector<McpServerEntry>& entries, const std::string& name) {
    for (const McpServerEntry& entry : entries) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

TEST(McpServerList, BadSavesAreRefusedBeforeAnythingChanges) {
    MV_IN_OWN_PROCESS();
    use_test_folders();
    McpServer headers = http("https://example.invalid/mcp");
    const struct {
        std::string name;
        std::optional<std::string> previous;
        McpServer server;
        std::string error;
    } cases[] = {
        {"   ", std::nullopt, http("https://x"), "Give the server a name"},
        {" .hidden", std::nullopt, http("https://x"), std::string(kNameRule)},
        {"a/b", std::nullopt, http("https://x"), std::string(kNameRule)},
        {"..", std::nullopt, http("https://x"), std::string(kNameRule)},
        {"ok", std::string("../x"), http("https://x"), std::string(kNameRule)},
        {"ok", std::string("a/b"), http("https://x"), std::string(kNameRule)},
        {"ok", std::string(".."), http("https://x"), std::string(kNameRule)},
        {"ok", std::nullopt, McpServer{.command = "node", .url = "https://x"}, "Give a command or a URL"},
        {"ok", std::nullopt, McpServer{.command = " \t"}, "Give a command or a URL"},
        {"ok", std::nullopt, McpServer{}, "Give a command or a URL"},
        {"ok", std::nullopt, http("HTTPS://x"), "The URL must start with http:// or https://"},
        {"ok", std::nullopt, http(" https://x"), "The URL must start with http:// or https://"},
        {"ok", std::nullopt, McpServer{.url = "https://x", .headers = {{"X-Key", "v\r\nX-Injected: 1"}}},
         "The header X-Key has a character that cannot be sent"},
        {"ok", std::nullopt, McpServer{.url = "https://x", .headers = {{"Bad Name", "v"}}},
         "The header Bad Name has a character that cannot be sent"},
        {"ok", std::nullopt, McpServer{.url = "https://x", .headers = {{"X-Nul", std::string("a\0b", 3)}}},
         "The header X-Nul has a character that cannot be sent"},
    };
    // A sentinel beside the MCP folder, where "../x" would lead.
    morvellan_test::write_file(folder() / "x.json", "sentinel");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " / " + c.previous.value_or("-"));
        EXPECT_EQ(save_server(c.name, c.previous, c.server).error(), c.error);
    }
    for (const char* name : {"../x", "a/b", "..", "", " "}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(remove_server(name));
        EXPECT_FALSE(restart_server(name));
    }
    EXPECT_EQ(remove_server("../x").error(), kNameRule);
    EXPECT_EQ(read_file(folder() / "x.json"), "sentinel");
    EXPECT_FALSE(fs::exists(folder() / "mcp"));
    EXPECT_EQ(api::config::read_key_file(), (std::map<std::string, std::string>{}));
    EXPECT_TRUE(save_server("ok", std::nullopt, http("https://")));
    ASSERT_TRUE(pool::wait_for_syncs(kHangGuard));
}

McpServer with_secret(std::string url, std::string secret) {
    McpServer server = http(std::move(url));
    server.headers = {{"Authorization", std::move(secret)}};
    return server;
}

// While it lives, no file of this process may grow past `bytes`: a write past it fails (EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, before_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    void (*old_handler_)(int) = nullptr;
};

TEST(McpServerList, ARefusedSaveChangesNothing) {
    MV_IN_OWN_PROCESS();
    use_test_folders();
    const fs::path keys = folder() / "api-keys.json";
    MV_ASSERT_OK(save_server("kept", std::nullopt, with_secret("https://old.invalid/mcp", "Bearer old")));
    const std::string kept_file = read_file(folder() / "mcp/kept.json");
    const std::map<std::string, std::string> kept_keys = api::config::read_key_file();
    ASSERT_EQ(kept_keys.size(), 1u);

    // A name the file system refuses: no secret is stored for it.
    const std::string long_name(300, 'n');
    EXPECT_EQ(save_server(long_name, std::nullopt, with_secret("https://x.invalid", "Bearer long")).error(),
              "File name too long (os error 36)");
    EXPECT_EQ(stored_secrets(long_name), std::nullopt);
    EXPECT_EQ(api::config::read_key_file(), kept_keys);

    // The server's file cannot be written over an existing server: its secret stays the old one.
    {
        McpServer big = with_secret("https://new.invalid/mcp", "Bearer new");
        big.args.assign(64, std::string(1024, 'a'));
        const FileSizeLimit limit(16 * 1024);
        EXPECT_FALSE(save_server("kept", std::nullopt, big));
    }
    EXPECT_EQ(read_file(folder() / "mcp/kept.json"), kept_file);
    EXPECT_EQ(api::config::read_key_file(), kept_keys);
    EXPECT_EQ(stored_secrets("kept"), (Secrets{.headers = {{"Authorization", "Bearer old"}}}));

    // The secrets cannot be stored (a FIFO holds the key file's place): the old file is put back,
    // and a new server leaves no file.
    ASSERT_TRUE(fs::remove(keys));
    ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
    EXPECT_FALSE(save_server("kept", std::nullopt, with_secret("https://new.invalid/mcp", "Bearer new")));
    EXPECT_EQ(read_file(folder() / "mcp/kept.json"), kept_file);
    EXPECT_FALSE(save_server("fresh", std::nullopt, with_secret("https://new.invalid/mcp", "Bearer new")));
    EXPECT_FALSE(fs::exists(folder() / "mcp/fresh.json"));
    EXPECT_FALSE(save_server("moved", std::string("kept"), with_secret("https://new.invalid/mcp", "Bearer new")));
    EXPECT_FALSE(fs::exists(folder() / "mcp/moved.json"));
    EXPECT_EQ(read_file(folder() / "mcp/kept.json"), kept_file);
    ASSERT_TRUE(pool::wait_for_syncs(kHangGuard));
}

TEST(McpServerList, SecretsAreSplitOffKeptAndCarriedOnARename) {
    MV_IN_OWN_PROCESS();
    use_test_folders();
    McpServer server = http("https://example.invalid/mcp");
    server.headers = {{"Authorization", "Bearer one"}, {"X-Empty", ""}};
    server.env = {{"TOKEN", "t1"}};
    MV_ASSERT_OK(save_server("  spaced  ", std::nullopt, server));
    EXPECT_TRUE(fs::exists(folder() / "mcp/spaced.json"));
    EXPECT_EQ(stored_secrets("spaced"),
              (Secrets{.env = {{"TOKEN", "t1"}}, .headers = {{"Authorization", "Bearer one"}}}));
    const std::string file = read_file(folder() / "mcp/spaced.json");
    EXPECT_EQ(file.find("Bearer one"), std::string::npos) << file;
    EXPECT_EQ(file.find("t1"), std::string::npos) << file;

    // Saved again without a previous name and the values left empty: the stored ones stay.
    server.headers = {{"Authorization", ""}, {"X-Empty", ""}};
    server.env = {{"TOKEN", ""}};
    MV_ASSERT_OK(save_server("spaced", std::nullopt, server));
    EXPECT_EQ(stored_secrets("spaced"),
              (Secrets{.env = {{"TOKEN", "t1"}}, .headers = {{"Authorization", "Bearer one"}}}));
    const McpServer copy = launch_copy("spaced", load_servers().at("spaced"));
    EXPECT_EQ(copy.headers, (std::map<std::string, std::string>{{"Authorization", "Bearer one"}, {"X-Empty", ""}}));

    // Renamed with every value empty: the secrets move, the old file, secrets and entry go.
    {
        pool::PoolGuard pool = pool::lock_pool();
        pool.map["spaced"] = std::make_shared<pool::PoolEntry>(copy);
    }
    MV_ASSERT_OK(save_server("renamed", std::string("spaced"), server));
    EXPECT_EQ(stored_secrets("renamed"),
              (Secrets{.env = {{"TOKEN", "t1"}}, .headers = {{"Authorization", "Bearer one"}}}));
    EXPECT_EQ(stored_secrets("spaced"), std::nullopt);
    EXPECT_FALSE(fs::exists(folder() / "mcp/spaced.json"));
    EXPECT_EQ(entry_of("spaced"), nullptr);

    // Every value listed empty, whatever a file holds by hand.
    const std::vector<McpServerEntry> entries = list_servers();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "renamed");
    EXPECT_EQ(entries[0].server.headers, (std::map<std::string, std::string>{{"Authorization", ""}, {"X-Empty", ""}}));
    EXPECT_EQ(entries[0].file, (folder() / "mcp/renamed.json").string());
    EXPECT_EQ(entries[0].identity.size(), 16u);

    // A removal whose file is gone already still drops the entry and the secrets.
    fs::remove(folder() / "mcp/renamed.json");
    {
        pool::PoolGuard pool = pool::lock_pool();
        pool.map["renamed"] = std::make_shared<pool::PoolEntry>(copy);
    }
    MV_ASSERT_OK(remove_server("renamed"));
    EXPECT_EQ(entry_of("renamed"), nullptr);
    EXPECT_EQ(stored_secrets("renamed"), std::nullopt);
    ASSERT_TRUE(pool::wait_for_syncs(kHangGuard));
}

TEST(McpServerList, ASyncThatReadTheFilesBeforeARemovalPutsNothingBack) {
    MV_IN_OWN_PROCESS();
    use_test_folders();
    McpServer server;
    server.command = "false";
    for (int round = 0; round < 100; ++round) {
        MV_ASSERT_OK(save_server("gone", std::nullopt, server));
        for (int i = 0; i < 3; ++i) pool::spawn_sync();
        MV_ASSERT_OK(remove_server("gone"));
        ASSERT_TRUE(pool::wait_for_syncs(kHangGuard));
        ASSERT_EQ(entry_of("gone"), nullptr) << "round " << round;
    }
}

TEST(McpServerList, ListedStatesFollowTheRecordAndThePool) {
    MV_IN_OWN_PROCESS();
    use_test_folders();
    morvellan_test::write_file(folder() / "mcp/empty.json", "{}");
    morvellan_test::write_file(folder() / "mcp/broken.json", "{not json");
    McpServer ready = tool_server({{"t", true}});
    ready.args.push_back(" untrimmed ");
    MV_ASSERT_OK(save_server("ready", std::nullopt, ready));
    ASSERT_TRUE(pool::wait_for_syncs(kHangGuard));
    std::vector<McpServerEntry> entries = list_servers();
    ASSERT_TRUE(pool::wait_for_syncs(kHangGuard));
    entries = list_servers();
    EXPECT_EQ(listed(entries, "broken"), nullptr);
    EXPECT_TRUE(fs::exists(folder() / "mcp/broken.json.bad"));
    ASSERT_TRUE(listed(entries, "empty"));
    EXPECT_EQ(listed(entries, "empty")->status, "error");
    EXPECT_EQ(listed(entries, "empty")->error, "No command or URL");
    ASSERT_TRUE(listed(entries, "ready"));
    EXPECT_EQ(listed(entries, "ready")->status, "ready");
    EXPECT_EQ(listed(entries, "ready")->tools, (std::vector<McpToolSummary>{{"t", "about t"}}));
    EXPECT_EQ(listed(entries, "ready")->server.args.back(), " untrimmed ");
    EXPECT_EQ(listed(entries, "ready")->server.env.at("TOOLS"), "");

    // Disabled: "off" at once, while the entry still runs until the next sync.
    const std::shared_ptr<pool::PoolEntry> running = entry_of("ready");
    ready.disabled = true;
    morvellan_test::write_file(folder() / "mcp/ready.json", server_file_text(ready));
    entries = list_servers();
    EXPECT_EQ(listed(entries, "ready")->status, "off");
    EXPECT_EQ(listed(entries, "ready")->tools, std::vector<McpToolSummary>{});
    EXPECT_EQ(entry_of("ready"), running);
    (void)pool::sync();
    EXPECT_EQ(entry_of("ready"), nullptr);
    ASSERT_TRUE(pool::wait_for_syncs(kHangGuard));
}

TEST(McpServerList, SavesRemovalsAndListingsAtOnce) {
    MV_IN_OWN_PROCESS();
    use_test_folders();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "s" + std::to_string(i % 2);
        threads.emplace_back([name, i] {
            McpServer server = http("http://127.0.0.1:1/mcp");
            server.headers = {{"X-Key", "k" + std::to_string(i)}};
            EXPECT_TRUE(save_server(name, std::nullopt, server));
        });
        threads.emplace_back([name] { EXPECT_TRUE(remove_server(name)); });
        threads.emplace_back([] {
            for (const McpServerEntry& entry : list_servers()) {
                EXPECT_TRUE(entry.status == "starting" || entry.status == "error") << entry.status;
                EXPECT_EQ(entry.server.headers.at("X-Key"), "");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(pool::wait_for_syncs(kHangGuard));
    // Whatever order they ran in, a listed server has its file and its secret, and nothing else is left.
    for (const char* name : {"s0", "s1"}) {
        const bool file = fs::exists(folder() / "mcp" / (std::string(name) + ".json"));
        EXPECT_EQ(stored_secrets(name).has_value(), file) << name;
    }
}

}  // namespace
}  // namespace morvellan_server::provider::mcp::config
