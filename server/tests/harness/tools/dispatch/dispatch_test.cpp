#include "harness/tools/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness/tools/computer/x_server.h"
#include "harness/tools/dispatch/internal/arguments.h"
#include "harness/tools/files.h"
#include "harness/tools/search.h"
#include "harness/tools/web.h"
#include "json/value.h"
#include "logging/thread.h"
#include "support/no_proxies.h"
#include "support/result_assert.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/helpers.h"
#include "system/http/servers.h"

namespace morvellan_server::harness::tools::dispatch {
namespace {

namespace stdfs = std::filesystem;
using json::Value;

Value parse(std::string_view text) { return json::parse(text).value(); }

std::string outcome(const Result<std::string>& r) { return r ? "ok " + r.value() : "err " + r.error(); }

struct Project {
    stdfs::path root = morvellan_test::test_dir() / "project";
    Project() {
        std::string lines;
        for (int i = 1; i <= 2100; ++i) lines += "line " + std::to_string(i) + "\n";
        morvellan_test::write_file(root / "a.txt", lines);
        morvellan_test::write_file(root / "src/b.cc", "int main() { return 0; }\n");
        morvellan_test::write_file(root / "src/c.cc", "int c() { return 1; }\n");
    }
};

TEST(ToolDispatch, ReadFileCountsAndDefaults) {
    Project p;
    const auto a = p.root / "a.txt";
    const std::string from_one = files::read_file(a, 1, 2000).value();
    const struct {
        const char* arguments;
        std::string expected;
    } cases[] = {
        {R"({"path":"a.txt","offset":0})", from_one},
        {R"({"path":"a.txt","offset":-3})", from_one},
        {R"({"path":"a.txt","offset":2.5})", from_one},
        {R"({"path":"a.txt","offset":"7"})", from_one},
        {R"({"path":"a.txt","offset":7})", files::read_file(a, 7, 2000).value()},
        {R"({"path":"a.txt","limit":0})", files::read_file(a, 1, 0).value()},
        {R"({"path":"a.txt","limit":-1})", from_one},
        {R"({"path":"a.txt","limit":3,"unknown":[1]})", files::read_file(a, 1, 3).value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(outcome(run_tool("read_file", parse(c.arguments), p.root)), "ok " + c.expected);
    }
}

// The first missing required argument decides, and no tool runs; a value that is no object has
// no members; names are matched byte for byte.
TEST(ToolDispatch, MissingArgumentsAndUnknownNames) {
    Project p;
    const struct {
        const char* name;
        const char* arguments;
        const char* expected;
    } cases[] = {
        {"read_file", "{}", "err path is required"},
        {"read_file", R"({"path":"   "})", "err path is required"},
        {"read_file", R"({"path":"\u3000\t"})", "err path is required"},
        {"read_file", R"({"path":5})", "err path is required"},
        {"read_file", R"(["a.txt"])", "err path is required"},
        {"write_file", R"({"path":"n.txt"})", "err content is required"},
        {"write_file", R"({"content":"x"})", "err path is required"},
        {"edit_file", R"({"path":"a.txt","new_string":"x"})", "err old_string is required"},
        {"edit_file", R"({"path":"a.txt","old_string":"x","new_string":null})", "err new_string is required"},
        {"glob", R"({"path":"src"})", "err pattern is required"},
        {"grep", R"({"pattern":7})", "err pattern is required"},
        {"fetch_url", R"({"url":["http://x"]})", "err url is required"},
        {"computer_move", R"({"x":3.0,"y":1})", "err x is required"},
        {"computer_move", R"({"x":"3","y":1})", "err x is required"},
        {"computer_move", R"({"x":1e3,"y":1})", "err x is required"},
        {"computer_move", R"({"x":9223372036854775808,"y":1})", "err x is required"},
        {"computer_move", R"({"x":3})", "err y is required"},
        {"computer_click", R"({"y":3})", "err x is required"},
        {"computer_type", R"({"text":false})", "err text is required"},
        {"computer_key", R"({"modifiers":["ctrl"]})", "err key is required"},
        {"computer_scroll", R"({"horizontal":true})", "err amount is required"},
        {"bash", R"({"command":"true"})", "err There is no tool named bash"},
        {"mcp__docs__search", "{}", "err There is no tool named mcp__docs__search"},
        {"Read_File", R"({"path":"a.txt"})", "err There is no tool named Read_File"},
        {"", "{}", "err There is no tool named "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.arguments);
        EXPECT_EQ(outcome(run_tool(c.name, parse(c.arguments), p.root)), c.expected);
    }
    EXPECT_FALSE(stdfs::exists(p.root / "n.txt"));
}

TEST(ToolDispatch, PathsResolveLexicallyAndSearchesFallBackToTheFolder) {
    Project p;
    morvellan_test::ScopedEnv home("HOME", "/home/someone");
    const struct {
        const char* path;
        stdfs::path expected;
    } cases[] = {
        {"~/notes.txt", "/home/someone/notes.txt"},
        {"../x", p.root.parent_path() / "x"},
        {"a/./b/../c", p.root / "a/c"},
        {"  src/b.cc \n", p.root / "src/b.cc"},
        {"/abs/../y", "/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        MV_ASSERT_OK_AND_ASSIGN(auto resolved, path_arg(Value{{"path", c.path}}, p.root));
        EXPECT_EQ(resolved, c.expected);
    }
    EXPECT_EQ(required_text(parse(R"({"url":""})"), "url").value(), "");

    const std::string listed = search::list_dir(p.root, p.root).value();
    EXPECT_EQ(outcome(run_tool("list_dir", parse(R"({"path":"   "})"), p.root)), "ok " + listed);
    EXPECT_EQ(outcome(run_tool("list_dir", parse(R"({"path":3})"), p.root)), "ok " + listed);
    EXPECT_EQ(outcome(run_tool("glob", parse(R"({"pattern":"**/*.cc","path":""})"), p.root)),
              "ok " + search::glob("**/*.cc", p.root, p.root).value());
    // An empty glob is a glob; a glob of another type is none.
    EXPECT_EQ(outcome(run_tool("grep", parse(R"({"pattern":"return","glob":""})"), p.root)),
              outcome(search::grep("return", p.root, std::string(), false, p.root)));
    EXPECT_EQ(outcome(run_tool("grep", parse(R"({"pattern":"RETURN","glob":3,"case_insensitive":true})"), p.root)),
              outcome(search::grep("RETURN", p.root, std::nullopt, true, p.root)));
    EXPECT_EQ(outcome(run_tool("grep", parse(R"({"pattern":"RETURN","case_insensitive":"true"})"), p.root)),
              "ok No matches");
    // The file tools' own failures pass through unchanged.
    EXPECT_EQ(outcome(run_tool("read_file", parse(R"({"path":"src"})"), p.root)),
              outcome(files::read_file(p.root / "src")));
}

// The web tool on a local page server: its text and its failure pass through unchanged.
TEST(ToolDispatch, FetchUrlOnALocalPageServer) {
    morvellan_test::NoProxies no_proxies;
    morvellan_test::LocalServer server([](httplib::Server& s) {
        s.Get("/page", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("<html><body><p>Hello <b>there</b></p></body></html>", "text/html");
        });
        s.Get("/gone", [](const httplib::Request&, httplib::Response& r) {
            r.status = 404;
            r.set_content("no such page", "text/plain");
        });
    });
    for (const char* path : {"/page", "/gone"}) {
        const std::string url = server.url(path);
        EXPECT_EQ(outcome(run_tool("fetch_url", Value{{"url", url}}, "/")), outcome(web::fetch_url(url))) << path;
    }
    EXPECT_NE(outcome(run_tool("fetch_url", Value{{"url", server.url("/page")}}, "/")).find("Hello"),
              std::string::npos);
    EXPECT_EQ(outcome(run_tool("fetch_url", Value{{"url", "file:///etc/passwd"}}, "/")),
              "err Only http and https URLs can be fetched");
}

TEST(ToolDispatch, NumbersFlagsAndLists) {
    using internal::whole_number;
    const struct {
        const char* arguments;
        std::optional<std::int32_t> expected;
    } numbers[] = {
        {R"({"x":10000000000})", 2147483647},
        {R"({"x":-10000000000})", -2147483647 - 1},
        {R"({"x":9223372036854775807})", 2147483647},
        {R"({"x":-9223372036854775808})", -2147483647 - 1},
        {R"({"x":-3})", -3},
        {R"({"x":0})", 0},
        {R"({"x":3.0})", std::nullopt},
        {R"({"x":"3"})", std::nullopt},
        {R"({"x":18446744073709551615})", std::nullopt},
        {R"({"x":null})", std::nullopt},
        {R"([3])", std::nullopt},
    };
    for (const auto& c : numbers) EXPECT_EQ(whole_number(parse(c.arguments), "x"), c.expected) << c.arguments;
    EXPECT_TRUE(internal::flag(parse(R"({"f":true})"), "f"));
    EXPECT_FALSE(internal::flag(parse(R"({"f":"true"})"), "f"));
    EXPECT_FALSE(internal::flag(parse(R"({"f":1})"), "f"));
    EXPECT_EQ(internal::texts(parse(R"({"m":["ctrl",5,"shift",null]})"), "m"),
              (std::vector<std::string>{"ctrl", "shift"}));
    EXPECT_EQ(internal::texts(parse(R"({"m":"ctrl"})"), "m"), std::vector<std::string>{});
}

// The computer tools on a private X server: clamped numbers reach the screen, a button of another
// type is "left", a flag given as text is false, and a modifier that is no text is skipped.
TEST(ToolDispatch, ComputerToolsOnAPrivateScreen) {
    morvellan_test::XServer server("640x480x24");
    if (!server.skip_reason().empty()) GTEST_SKIP() << server.skip_reason();
    const stdfs::path root = morvellan_test::test_dir();
    const struct {
        const char* name;
        const char* arguments;
        const char* expected;
    } cases[] = {
        {"computer_move", R"({"x":10000000000,"y":3})", "ok Moved the pointer"},
        {"computer_click", R"({"x":3,"y":4,"button":2,"double":"true"})", "ok Click left at 3, 4"},
        {"computer_click", R"({"x":3,"y":4,"button":"right","double":true})", "ok Double-click right at 3, 4"},
        {"computer_key", R"({"key":"a","modifiers":["ctrl",5,"shift"]})", "ok Press ctrl+shift+a"},
        {"computer_key", R"({"key":"a","modifiers":"ctrl"})", "ok Press a"},
        {"computer_scroll", R"({"amount":-3,"horizontal":1})", "ok Scroll -3 down"},
        {"computer_type", R"({"text":"hi"})", "ok Type \"hi\""},
        {"computer_click", R"({"x":1,"y":1,"button":"back"})", "err Unknown mouse button: back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.arguments);
        EXPECT_EQ(outcome(run_tool(c.name, parse(c.arguments), root)), c.expected);
    }
}

std::string with_char_at(std::size_t size, std::size_t at, std::string_view character) {
    std::string text(size, 'x');
    text.replace(at, character.size(), character);
    return text;
}

TEST(ToolDispatch, CutOutputKeepsWholeCharactersAndCountsTheLinesCut) {
    const std::string exact(40'000, 'a');
    EXPECT_EQ(cut_output(exact, std::nullopt), exact);

    const std::string over = std::string(30'000, 'h') + "m" + std::string(10'000, 't');
    EXPECT_EQ(cut_output(over, std::nullopt),
              std::string(30'000, 'h') + "\n\n[\u2026 1 lines cut \u2026]\n\n" + std::string(10'000, 't'));
    EXPECT_EQ(cut_output(over, stdfs::path("/s/call_1.txt")),
              std::string(30'000, 'h') +
                  "\n\n[\u2026 1 lines cut. The whole output is saved in /s/call_1.txt: read it with read_file and an "
                  "offset, or search it with grep \u2026]\n\n" +
                  std::string(10'000, 't'));

    const std::string euro = "\u20ac";  // three bytes
    const struct {
        const char* name;
        std::string text;
        std::size_t head, tail;  // bytes kept
        std::size_t lines;
    } cases[] = {
        {"a character straddles the head's edge at 29999", with_char_at(45'000, 29'999, euro), 29'999, 10'000, 1},
        {"a character straddles the head's edge at 29998", with_char_at(45'000, 29'998, euro), 29'998, 10'000, 1},
        {"a character ends at the head's edge", with_char_at(45'000, 29'997, euro), 30'000, 10'000, 1},
        {"a character straddles the tail's edge", with_char_at(45'000, 34'999, euro), 30'000, 9'998, 1},
        {"a character starts at the tail's edge", with_char_at(45'000, 35'000, euro), 30'000, 10'000, 1},
        {"a middle ending in a line feed", with_char_at(45'000, 34'999, "\n"), 30'000, 10'000, 1},
        {"lines in the middle", with_char_at(45'000, 31'000, "\n\n\n"), 30'000, 10'000, 4},
        {"a line feed on each side of the head's edge", with_char_at(45'000, 29'999, "\n\n"), 30'000, 10'000, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cut = cut_output(c.text, std::nullopt);
        const std::string marker = "\n\n[\u2026 " + std::to_string(c.lines) + " lines cut \u2026]\n\n";
        ASSERT_EQ(cut.size(), c.head + marker.size() + c.tail);
        EXPECT_EQ(cut.substr(0, c.head), c.text.substr(0, c.head));
        EXPECT_EQ(cut.substr(c.head, marker.size()), marker);
        EXPECT_EQ(cut.substr(c.head + marker.size()), c.text.substr(c.text.size() - c.tail));
    }
}

// Output that is no UTF-8 at all (a binary file read raw): a run of continuation bytes is no
// character to keep whole, so the head and the tail keep their sizes instead of shrinking to nothing.
TEST(ToolDispatch, CutOutputOfStrayBytesKeepsItsHeadAndTail) {
    const std::string stray(45'000, '\x80');
    const std::string marker = "\n\n[\u2026 1 lines cut \u2026]\n\n";
    EXPECT_EQ(cut_output(stray, std::nullopt), std::string(30'000, '\x80') + marker + std::string(10'000, '\x80'));
}

// The four read-only tools on eight threads at once, as a batch of calls runs them, give what they
// give alone (this runs under ThreadSanitizer too).
TEST(ToolDispatch, TheReadOnlyToolsOnEightThreadsAtOnce) {
    Project p;
    const std::vector<std::pair<std::string, Value>> calls = {
        {"read_file", parse(R"({"path":"a.txt","offset":100,"limit":50})")},
        {"glob", parse(R"({"pattern":"**/*.cc"})")},
        {"grep", parse(R"({"pattern":"return \\d","glob":"*.cc"})")},
        {"list_dir", parse(R"({"path":"src"})")},
    };
    std::vector<std::string> alone;
    for (const auto& [name, arguments] : calls) alone.push_back(outcome(run_tool(name, arguments, p.root)));
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::vector<std::vector<std::string>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(logging::spawn_joinable("dispatch-" + std::to_string(t), "test", [&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const auto& [name, arguments] = calls[(t + round) % calls.size()];
                results[t].push_back(outcome(run_tool(name, arguments, p.root)));
            }
        }));
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(results[t].size(), std::size_t(kRounds));
        for (int round = 0; round < kRounds; ++round) EXPECT_EQ(results[t][round], alone[(t + round) % calls.size()]);
    }
}

}  // namespace
}  // namespace morvellan_server::harness::tools::dispatch
