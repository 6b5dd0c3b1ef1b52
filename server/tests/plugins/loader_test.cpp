#include "plugins/loader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "json/codec.h"
#include "plugins/file_stamps.h"
#include "plugins/plugins.h"
#include "support/record_cases.h"
#include "support/test_dir.h"
#include "system/helpers.h"

namespace morvellan_server::plugins {
namespace {

namespace stdfs = std::filesystem;
using morvellan_test::write_file;

class PluginsListing : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = morvellan_test::test_dir() / "plugins";
        stdfs::create_directories(root_);
        settings_.pluginsDir = root_.string();
    }
    void write(const std::string& relative, const std::string& text) { write_file(root_ / relative, text); }
    std::vector<Plugin> list() { return load_plugins(settings_); }
    // "id=name" for each plugin, in listing order.
    std::string names() {
        std::string text;
        for (const auto& p : list()) text += (text.empty() ? "" : " ") + p.id + "=" + p.name;
        return text;
    }
    const Plugin* find(const std::vector<Plugin>& plugins, const std::string& id) {
        for (const auto& p : plugins)
            if (p.id == id) return &p;
        return nullptr;
    }

    stdfs::path root_;
    settings::Settings settings_;
};

TEST_F(PluginsListing, TheFolderFromTheSettings) {
    settings::Settings blank;
    blank.pluginsDir = " \t ";
    const stdfs::path fallback = plugins_base() ? *plugins_base() / "plugins" : stdfs::path("plugins");
    EXPECT_EQ(plugins_dir(blank), fallback);
    EXPECT_EQ(plugins_dir(settings::Settings{}), fallback);
    blank.pluginsDir = "  /some where/plugins \n";
    EXPECT_EQ(plugins_dir(blank), "/some where/plugins");

    settings_.pluginsDir = (root_ / "missing").string();
    EXPECT_EQ(json::to_text(list()), "[]");
    write("not-a-folder", "{}");
    settings_.pluginsDir = (root_ / "not-a-folder").string();
    EXPECT_TRUE(list().empty());
}

TEST_F(PluginsListing, NamesVersionsAndManifests) {
    write("tools/plugin.json", R"({"version":" 1.2 ","description":"  ","other":1})");
    write("ßig/plugin.json", "{}");
    write("trimmed/plugin.json", R"({"name":"  Tidy  ","description":" Does things "})");
    write("empty-name/plugin.json", R"({"name":""})");
    write("blank-name/plugin.json", R"({"name":" \t"})");
    write("number-name/plugin.json", R"({"name":7,"version":2})");
    write("array/plugin.json", R"([{"name":"x"}])");
    write("string/plugin.json", R"("just text")");
    // The first manifest name found is the only one read, even when it is not JSON.
    write("both/plugin.json", R"({"name":"From plugin.json"})");
    write("both/.codex-plugin/plugin.json", R"({"name":"From codex"})");
    write("broken/plugin.json", R"({"name":"Never"})");
    write("broken/.codex-plugin/plugin.json", "{not json");
    write("ours/.morvellan-plugin/plugin.json", R"({"name":"Ours"})");
    write("ours/.codex-plugin/plugin.json", R"({"name":"Codex"})");
    write("latin1/plugin.json", "{\"name\":\"caf\xe9\"}");
    write("no-manifest/README.md", "hi");
    stdfs::create_directories(root_ / "folder-manifest/plugin.json");
    write("folder-manifest/hooks.json", R"({"hooks":{}})");

    const auto plugins = list();
    std::string ids;
    for (const auto& p : plugins) ids += p.id + " ";
    EXPECT_EQ(ids, "array blank-name empty-name folder-manifest both number-name ours ßig string trimmed tools ");
    EXPECT_EQ(find(plugins, "tools")->name, "Tools");
    EXPECT_EQ(find(plugins, "tools")->version, "1.2");
    EXPECT_EQ(find(plugins, "tools")->description, std::nullopt);
    EXPECT_EQ(find(plugins, "ßig")->name, "SSig");
    EXPECT_EQ(find(plugins, "trimmed")->name, "Tidy");
    EXPECT_EQ(find(plugins, "trimmed")->description, "Does things");
    EXPECT_EQ(find(plugins, "empty-name")->name, "Empty-name");
    EXPECT_EQ(find(plugins, "blank-name")->name, "Blank-name");
    EXPECT_EQ(find(plugins, "number-name")->name, "Number-name");
    EXPECT_EQ(find(plugins, "number-name")->version, std::nullopt);
    EXPECT_EQ(json::to_text(*find(plugins, "array")), R"({"id":"array","name":"Array","version":null,)"
                                                      R"("description":null,"path":")" +
                                                          (root_ / "array").string() +
                                                          R"(","hooks":[],"apps":[],"enabled":true})");
    EXPECT_EQ(find(plugins, "string")->name, "String");
    EXPECT_EQ(find(plugins, "both")->name, "From codex");
    EXPECT_EQ(find(plugins, "ours")->name, "Ours");
    EXPECT_EQ(find(plugins, "folder-manifest")->name, "Folder-manifest");
}

TEST_F(PluginsListing, HooksAndAppsSections) {
    const std::string group = R"({"stop":[{"hooks":[{"command":"echo hi"}]}]})";
    // A path in .codex-plugin/plugin.json is taken from the plugin folder, not from .codex-plugin.
    write("codex/.codex-plugin/plugin.json", R"({"hooks":"hooks/hooks.json","apps":"apps.json"})");
    write("codex/hooks/hooks.json", R"({"hooks":)" + group + "}");
    write("codex/.codex-plugin/hooks/hooks.json", R"({"sessionEnd":[{"hooks":[{"command":"wrong"}]}]})");
    write("codex/apps.json", R"({"b":{"id":"B-1","required":true},"a":3})");
    write("direct/plugin.json", R"({"hooks":"h.json"})");
    write("direct/h.json", group);
    write("inline/plugin.json", R"({"hooks":)" + group + R"(,"apps":{"apps":{"z":{}},"ignored":{"id":"x"}}})");
    write("absolute/plugin.json", R"({"hooks":")" + (root_ / "direct/h.json").string() + R"("})");
    // hooks.json as the manifest supplies its own "hooks" member.
    write("hooksfile/hooks.json", R"({"hooks":)" + group + R"(,"name":"Hooks File"})");
    write("unreadable/plugin.json", R"({"hooks":"missing.json","apps":"bad.json"})");
    write("unreadable/bad.json", "{");
    write("notobject/plugin.json", R"({"hooks":[1],"apps":"list.json"})");
    write("notobject/list.json", "[1,2]");
    write("sorted/plugin.json", R"({"hooks":{"stop":[{"hooks":[{"command":"s1"}]}],
        "UserPromptSubmit":[{"hooks":[{"command":"u"}]}],"sessionEnd":[{"hooks":[{"command":"e"}]}],
        "Stop":[{"hooks":[{"command":"s0"}]}]},"apps":{"b":{},"B":{},"a":{}}})");

    const auto plugins = list();
    const std::string stop_hook = R"([{"event":"stop","matcher":null,"handler":{"type":"command",)"
                                  R"("command":"echo hi","timeoutSecs":60},)"
                                  R"("runBy":["claude","codex","antigravity","opencode","api"]}])";
    for (const char* id : {"codex", "direct", "inline", "absolute", "hooksfile"}) {
        ASSERT_NE(find(plugins, id), nullptr) << id;
        EXPECT_EQ(json::to_text(find(plugins, id)->hooks), stop_hook) << id;
    }
    EXPECT_EQ(find(plugins, "hooksfile")->name, "Hooks File");
    EXPECT_EQ(json::to_text(find(plugins, "codex")->apps),
              R"([{"name":"a","id":"","required":false},{"name":"b","id":"B-1","required":true}])");
    EXPECT_EQ(json::to_text(find(plugins, "inline")->apps), R"([{"name":"z","id":"","required":false}])");
    for (const char* id : {"unreadable", "notobject"}) {
        EXPECT_TRUE(find(plugins, id)->hooks.empty()) << id;
        EXPECT_TRUE(find(plugins, id)->apps.empty()) << id;
    }
    std::string order;
    for (const auto& hook : find(plugins, "sorted")->hooks)
        order += std::get<events::CommandHandler>(hook.handler).command + " ";
    EXPECT_EQ(order, "u s0 s1 e ");
    std::string apps;
    for (const auto& app : find(plugins, "sorted")->apps) apps += app.name;
    EXPECT_EQ(apps, "Bab");
}

TEST_F(PluginsListing, EnabledSortedAndOnlyFolders) {
    for (const char* id : {"beta", "Alpha", "alpha", "Zeta", "apple", "Off", "linked"})
        write(std::string(id) + "/plugin.json", "{}");
    settings_.disabledPlugins = {"off", "Off ", "Beta", "apple"};
    write("a-file.json", "{}");
    stdfs::create_symlink(root_ / "nowhere", root_ / "dangling");
    const stdfs::path outside = morvellan_test::test_dir() / "elsewhere";
    write_file(outside / "plugin.json", R"({"name":"Through a link"})");
    stdfs::create_symlink(outside, root_ / "via-link");

    const auto plugins = list();
    std::string listed;
    for (const auto& p : plugins) listed += p.id + (p.enabled ? "" : "(off)") + " ";
    // alpha and Alpha tie: they keep the listing's order.
    std::vector<std::string> ties;
    for (const auto& entry : stdfs::directory_iterator(root_)) {
        const std::string name = entry.path().filename().string();
        if (name == "alpha" || name == "Alpha") ties.push_back(name);
    }
    ASSERT_EQ(ties.size(), 2u);
    EXPECT_EQ(listed, ties[0] + " " + ties[1] + " apple(off) beta linked Off via-link Zeta ");
    EXPECT_EQ(find(plugins, "via-link")->name, "Through a link");
    EXPECT_EQ(find(plugins, "via-link")->path, (root_ / "via-link").string());
}

TEST_F(PluginsListing, HostileFilesCountAsUnreadableAndNeverBlock) {
    ASSERT_EQ(::mkfifo((root_ / "a-fifo").c_str(), 0600), 0);
    stdfs::create_directories(root_ / "fifo-manifest");
    ASSERT_EQ(::mkfifo((root_ / "fifo-manifest/plugin.json").c_str(), 0600), 0);
    stdfs::create_directories(root_ / "zero-manifest");
    stdfs::create_symlink("/dev/zero", root_ / "zero-manifest/plugin.json");
    write("huge-manifest/plugin.json", R"({"name":"x","pad":")" + std::string(17 << 20, ' ') + "\"}");
    write("fifo-hooks/plugin.json", R"({"hooks":"fifo","apps":"fifo"})");
    ASSERT_EQ(::mkfifo((root_ / "fifo-hooks/fifo").c_str(), 0600), 0);
    write("zero-hooks/plugin.json", R"({"hooks":"/dev/zero","apps":"zero"})");
    stdfs::create_symlink("/dev/zero", root_ / "zero-hooks/zero");
    write("huge-hooks/plugin.json", R"({"hooks":"big.json","apps":"big.json"})");
    write("huge-hooks/big.json", R"({"stop":[{"hooks":[{"command":")" + std::string(17 << 20, 'x') + "\"}]}]}");
    write("folder-hooks/plugin.json", R"({"hooks":".","apps":""})");

    // What is not a regular file passes the name on to the next one: a FIFO, a device, a link
    // that loops (its open fails, and so does its stat), a socket (its open fails, its stat does not).
    // Listed at all, each is read from its later name.
    const std::string later = "{}";
    stdfs::create_directories(root_ / "fifo-then-later/.codex-plugin");
    ASSERT_EQ(::mkfifo((root_ / "fifo-then-later/.codex-plugin/plugin.json").c_str(), 0600), 0);
    write("fifo-then-later/plugin.json", later);
    stdfs::create_directories(root_ / "zero-then-later");
    stdfs::create_symlink("/dev/zero", root_ / "zero-then-later/plugin.json");
    write("zero-then-later/hooks.json", later);
    stdfs::create_directories(root_ / "loop-then-later");
    stdfs::create_symlink("plugin.json", root_ / "loop-then-later/plugin.json");
    write("loop-then-later/hooks.json", later);
    std::string expected_socket;
    stdfs::create_directories(root_ / "socket-then-later");
    const std::string socket_path = (root_ / "socket-then-later/plugin.json").string();
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() < sizeof address.sun_path) {
        socket_path.copy(address.sun_path, socket_path.size());
        ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        write("socket-then-later/hooks.json", later);
        expected_socket = "socket-then-later ";
    }
    ::close(sock);

    std::string listed;
    for (const auto& p : list()) listed += p.id + (p.hooks.empty() && p.apps.empty() ? "" : "(lists)") + " ";
    EXPECT_EQ(listed, "fifo-hooks fifo-then-later folder-hooks huge-hooks loop-then-later " + expected_socket +
                          "zero-hooks zero-then-later ");
    EXPECT_EQ(find_manifest(root_ / "loop-then-later"), root_ / "loop-then-later/hooks.json");
    EXPECT_EQ(find_manifest(root_ / "fifo-manifest"), std::nullopt);
}

// The command of a plugin's only hook, else "".
std::string command_of(const Plugin& plugin) {
    if (plugin.hooks.size() != 1) return "";
    const auto* command = std::get_if<events::CommandHandler>(&plugin.hooks[0].handler);
    return command ? command->command : "";
}

// A listing keeps what it made of a plugin whose files are as they were, so every change shows.
TEST_F(PluginsListing, EveryChangeShowsInTheNextListing) {
    const auto hooks_of = [](const std::vector<Plugin>& plugins) {
        return plugins.size() == 1 ? command_of(plugins[0]) : "";
    };
    write("p/plugin.json", R"({"name":"One","hooks":"h.json"})");
    write("p/h.json", R"({"Stop":[{"hooks":[{"command":"./a.sh"}]}]})");
    const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* file : {"p/plugin.json", "p/h.json"}) stdfs::last_write_time(root_ / file, old);
    EXPECT_EQ(names(), "p=One");
    EXPECT_EQ(hooks_of(list()), "./a.sh");

    write("p/h.json", R"({"Stop":[{"hooks":[{"command":"./b.sh"}]}]})");
    EXPECT_EQ(hooks_of(list()), "./b.sh");
    // Written again at once, with the same size: a stamp may not tell them apart, the bytes do.
    for (const char* name : {"Two", "Tre", "Ten"}) {
        write("p/plugin.json", std::string(R"({"name":")") + name + R"(","hooks":"h.json"})");
        EXPECT_EQ(names(), std::string("p=") + name);
    }
    stdfs::last_write_time(root_ / "p/plugin.json", old);
    EXPECT_EQ(names(), "p=Ten");
    settings_.disabledPlugins = {"p"};
    EXPECT_FALSE(list().at(0).enabled);
    settings_.disabledPlugins.clear();
    EXPECT_TRUE(list().at(0).enabled);

    write("p/.morvellan-plugin/plugin.json", R"({"name":"First"})");
    EXPECT_EQ(names(), "p=First");
    stdfs::remove(root_ / "p/.morvellan-plugin/plugin.json");
    EXPECT_EQ(names(), "p=Ten");
    stdfs::rename(root_ / "p", root_ / "q");
    EXPECT_EQ(names(), "q=Ten");
    stdfs::remove_all(root_ / "q");
    EXPECT_EQ(names(), "");
}

// A plugin folder that is a link, pointed elsewhere, is read from where it points now, even when
// the files there have the same names, sizes and times.
TEST_F(PluginsListing, ALinkPointedElsewhereIsReadAgain) {
    const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : {"A", "B"}) {
        const stdfs::path manifest = morvellan_test::test_dir() / name / "plugin.json";
        write_file(manifest, std::string(R"({"name":")") + name + R"("})");
        stdfs::last_write_time(manifest, old);
    }
    stdfs::create_symlink(morvellan_test::test_dir() / "A", root_ / "p");
    EXPECT_EQ(names(), "p=A");
    stdfs::remove(root_ / "p");
    stdfs::create_symlink(morvellan_test::test_dir() / "B", root_ / "p");
    EXPECT_EQ(names(), "p=B");
}

TEST(PluginsFileStamps, OnlyAReadingOfSettledFilesIsKept) {
    const stdfs::path file = morvellan_test::test_dir() / "f.json";
    write_file(file, "{}");
    FileStamps stamps{{stamp_now(file.string()), stamp_now((morvellan_test::test_dir() / "none").string())}};
    EXPECT_FALSE(stamps.files[1].exists);
    EXPECT_TRUE(stamps.unchanged());
    EXPECT_FALSE(stamps.settled());
    stdfs::last_write_time(file, stdfs::file_time_type::clock::now() - std::chrono::seconds(10));
    EXPECT_FALSE(stamps.unchanged());
    stamps.files[0] = stamp_now(file.string());
    EXPECT_TRUE(stamps.settled());
    write_file(morvellan_test::test_dir() / "none", "");
    EXPECT_FALSE(stamps.unchanged());
}

// Listings on several threads while the hooks file is rewritten: each sees a whole version, and
// the last listing the last one.
TEST_F(PluginsListing, ListingsAtOnceWhileAFileIsRewritten) {
    const auto hooks = [](int i) {
        return R"({"Stop":[{"hooks":[{"command":"./v)" + std::to_string(i) + R"(.sh"}]}]})";
    };
    write("p/plugin.json", R"({"hooks":"h.json"})");
    write("p/h.json", hooks(0));
    std::atomic<bool> torn = false;
    std::atomic<bool> done = false;
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            while (!done) {
                for (const Plugin& p : list())
                    if (!command_of(p).starts_with("./v")) torn = true;
            }
        });
    for (int i = 1; i <= 200; ++i) {
        const stdfs::path next = root_ / "p/h.json.next";
        write_file(next, hooks(i));
        stdfs::rename(next, root_ / "p/h.json");
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_FALSE(torn);
    const auto last = list();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(command_of(last[0]), "./v200.sh");
}

TEST_F(PluginsListing, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const std::string raw = "caf\xe9";
    write(raw + "/plugin.json", "{}");
    const auto plugins = list();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_EQ(plugins[0].id, "caf\uFFFD");
    EXPECT_EQ(plugins[0].name, "Caf\uFFFD");
    EXPECT_EQ(plugins[0].path, root_.string() + "/caf\uFFFD");
    settings_.disabledPlugins = {"caf\uFFFD"};
    EXPECT_FALSE(list()[0].enabled);
}

TEST_F(PluginsListing, TheListingsJson) {
    write("demo/plugin.json", R"({"name":"Demo","version":"0.1","description":"Shows all","hooks":{
        "preToolUse":[{"matcher":"Bash","hooks":[{"command":"check","timeoutSec":9},
                                                  {"type":"builtin","name":"boundedWaits"}]}],
        "stop":[{"hooks":[{"type":"mcp_tool","server":"s","tool":"t"}]}]},
        "apps":{"slack":{"id":"S","required":true}}})");
    settings_.disabledPlugins = {"demo"};
    EXPECT_TRUE(morvellan_test::golden(
        list(),
        R"([{"id":"demo","name":"Demo","version":"0.1","description":"Shows all","path":")" +
            (root_ / "demo").string() +
            R"(","hooks":[{"event":"preToolUse","matcher":"Bash","handler":{"type":"command","command":"check",)"
            R"("timeoutSecs":9},"runBy":["claude","codex","antigravity","api"]},{"event":"preToolUse",)"
            R"("matcher":"Bash","handler":{"type":"builtin","name":"boundedWaits","description":"Refuses )"
            R"(waits with no time limit","timeoutSecs":60},"runBy":["claude","codex","antigravity","api"]},)"
            R"({"event":"stop","matcher":null,"handler":{"type":"mcpTool","server":"s","tool":"t"},)"
            R"("runBy":[]}],"apps":[{"name":"slack","id":"S","required":true}],"enabled":false}])"));
}

}  // namespace
}  // namespace morvellan_server::plugins
