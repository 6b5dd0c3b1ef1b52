// The session a bridge child finds for its turn: a named session's file read (or found missing,
// at once, whatever stands in its place), and ids that could leave the sessions folder refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/value.h"
#include "provider/api/bridge/bridge.h"
#include "provider/api/bridge/bridge_child.h"
#include "support/read_file.h"

namespace morvellan_server::provider::api {
namespace {

namespace child = morvellan_test::bridge_child;
using child::line;
using child::request;
namespace fs = std::filesystem;

const json::Value kMessages = json::Value::array({{{"content", "hi"}, {"role", "user"}}, 7});

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

json::Value turn_of(const std::string& id) {
    const child::Run run = child::run("echo", line(request({{"sessionId", id}})));
    EXPECT_EQ(run.status.code, 0);
    EXPECT_FALSE(run.events.empty());
    return run.events.empty() ? json::Value() : run.events[0];
}

TEST(ApiSession, ANamedSessionContinuesFromItsFile) {
    const fs::path file = child::sessions_dir() / "s-1.json";
    write(file,
          json::write_text(json::Value{{"context", 321}, {"messages", kMessages}, {"model", "old"}, {"extra", 1}}));
    const json::Value turn = turn_of("s-1");
    EXPECT_EQ(turn["sessionId"], "s-1");
    EXPECT_EQ(turn["sessionFile"], file.string());
    EXPECT_EQ(turn["found"], true);
    EXPECT_EQ(turn["conversation"], kMessages);
    EXPECT_EQ(turn["context"], 321);
}

TEST(ApiSession, NoRegularFileInItsPlaceIsALostSessionAtOnce) {
    const fs::path valid = child::sessions_dir() / "elsewhere.json";
    write(valid, json::write_text(json::Value{{"context", 1}, {"messages", kMessages}}));
    const fs::path folder = child::sessions_dir() / "folder.json";
    fs::create_directories(folder);
    ASSERT_EQ(::mkfifo((child::sessions_dir() / "fifo.json").c_str(), 0600), 0);
    fs::create_symlink(valid, child::sessions_dir() / "link.json");
    for (const char* id : {"missing", "folder", "fifo", "link"}) {
        SCOPED_TRACE(id);
        // A FIFO without a writer would block a plain open for ever: the run's hang guard tells.
        const json::Value turn = turn_of(id);
        EXPECT_EQ(turn["found"], false);
        EXPECT_EQ(turn["conversation"], json::Value::array());
        EXPECT_EQ(turn["context"], 0);
    }
    // The loop that reports the loss, and nothing saved.
    const child::Run lost = child::run("wait", line(request({{"sessionId", "missing"}})));
    EXPECT_EQ(lost.status.code, 0);
    EXPECT_EQ(lost.events, (std::vector<json::Value>{{{"type", "api.session_lost"}}}));
    EXPECT_FALSE(fs::exists(child::sessions_dir() / "missing.json"));
}

TEST(ApiSession, AFileThatCannotBeUsedIsAnEmptyConversationUnderTheSameId) {
    struct Row {
        const char* name;
        std::string text;
        json::Value conversation;
        std::uint64_t context;
    };
    const std::vector<Row> rows = {
        {"not JSON", "{\"messages\":[", json::Value::array(), 0},
        {"not UTF-8", "{\"messages\":[\"\xff\"],\"context\":3}", json::Value::array(), 0},
        {"messages a text, context a fraction", R"({"messages":"x","context":12.5})", json::Value::array(), 0},
        {"messages an object", R"({"messages":{},"context":4})", json::Value::array(), 0},
        {"a number among messages", R"({"messages":[{"role":"user"},5,{"role":"assistant"}],"context":9})",
         json::Value::array({{{"role", "user"}}, 5, {{"role", "assistant"}}}), 9},
        {"context negative", R"({"messages":[1],"context":-5})", json::Value::array({1}), 0},
        {"context 1.5", R"({"messages":[1],"context":1.5})", json::Value::array({1}), 0},
        {"context with an exponent", R"({"messages":[1],"context":1e3})", json::Value::array({1}), 0},
        {"context past 64 bits", R"({"messages":[1],"context":18446744073709551616})", json::Value::array({1}), 0},
        {"context the largest", R"({"messages":[1],"context":18446744073709551615})", json::Value::array({1}),
         18446744073709551615u},
        {"an array", "[1,2]", json::Value::array(), 0},
        {"empty", "", json::Value::array(), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        write(child::sessions_dir() / "s.json", row.text);
        const json::Value turn = turn_of("s");
        EXPECT_EQ(turn["sessionId"], "s");
        EXPECT_EQ(turn["found"], true);
        EXPECT_EQ(turn["conversation"], row.conversation);
        EXPECT_EQ(turn["context"], row.context);
    }
}

TEST(ApiSession, AnIdThatIsNoPlainNameIsRefused) {
    fs::create_directories(child::sessions_dir());
    // What a joined path would have reached.
    write(morvellan_test::test_dir() / "x.json", R"({"messages":[1]})");
    const std::vector<std::string> ids = {"../x", "/etc/x", "",        std::string(129, 'a'), std::string("a\0b", 3),
                                          "a.b",  "a b",    "\xc3\xa9"};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const child::Run run = child::run("save", line(request({{"sessionId", id}})));
        EXPECT_EQ(run.status.code, 1);
        EXPECT_EQ(run.events, std::vector<json::Value>{child::error_event(
                                  "The session id is not a plain name (1 to 128 letters, digits, '_' or '-')")});
        EXPECT_TRUE(fs::is_empty(child::sessions_dir()));
    }
    EXPECT_EQ(morvellan_test::read_file(morvellan_test::test_dir() / "x.json"), R"({"messages":[1]})");
    // The longest id and every allowed character are taken.
    EXPECT_TRUE(is_session_id(std::string(128, 'z')));
    EXPECT_TRUE(is_session_id("azAZ09_-"));
}

TEST(ApiSession, TheSavedFileIsOwnerOnlyInAnOwnerOnlyFolder) {
    const child::Run run = child::run("save", line(request({{"text", "first"}})));
    ASSERT_EQ(child::types(run), (std::vector<std::string>{"test.turn", "test.saved"}));
    const std::string id = run.events[0]["sessionId"];
    const fs::path file = child::sessions_dir() / (id + ".json");
    struct stat info {};
    ASSERT_EQ(::stat(child::sessions_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(morvellan_test::read_file(file),
              R"({"context":7,"messages":[{"content":"first","role":"user"}],"model":"m"})");
    // The next turn continues it.
    const child::Run next = child::run("save", line(request({{"sessionId", id}, {"text", "second"}})));
    ASSERT_EQ(child::types(next), (std::vector<std::string>{"test.turn", "test.saved"}));
    EXPECT_EQ(next.events[0]["found"], true);
    EXPECT_EQ(morvellan_test::read_file(file),
              R"({"context":14,"messages":[{"content":"first","role":"user"},{"content":"second","role":"user"}],)"
              R"("model":"m"})");
}

}  // namespace
}  // namespace morvellan_server::provider::api
