#include "import/codex.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "import/import_fixture.h"
#include "import/read.h"
#include "json/value.h"
#include "support/codex_app_server.h"
#include "support/peak_memory.h"
#include "support/peers.h"
#include "support/read_file.h"
#include "support/responses_standin.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "system/fs/forked.h"
#include "system/process/process.h"

namespace morvellan_server::import::codex {
namespace {

namespace fs = std::filesystem;
using json::Value;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

constexpr std::string_view kStart = "2026-03-04T05:06:07.000Z";
constexpr std::int64_t kStartMs = 1772600767000;

std::string line(const Value& value) { return value.dump() + "\n"; }

Value meta(const Value& payload) { return {{"type", "session_meta"}, {"timestamp", kStart}, {"payload", payload}}; }

Value header(std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b") {
    return meta({{"id", id}, {"cwd", "/work/p"}, {"timestamp", kStart}, {"source", "exec"}, {"thread_source", "user"}});
}

Value event(const Value& payload, std::optional<std::string> at = "2026-03-04T05:06:08.000Z") {
    Value v = {{"type", "event_msg"}, {"payload", payload}};
    if (at) v["timestamp"] = *at;
    return v;
}

Value said(std::string_view kind, std::string text) { return event({{"type", kind}, {"message", std::move(text)}}); }

Value item(std::string_view type, const Value& content) {
    return event({{"type", "item_completed"}, {"item", {{"type", type}, {"id", "i"}, {"content", content}}}});
}

Value parts(std::string_view type, std::vector<std::string> texts) {
    Value list = Value::array();
    for (auto& text : texts) list.push_back({{"type", type}, {"text", std::move(text)}});
    return list;
}

using Texts = std::vector<std::pair<types::Role, std::string>>;
Texts texts(const ImportedConversation& c) {
    Texts out;
    for (const auto& m : c.messages) out.emplace_back(m.role, m.text);
    return out;
}
constexpr auto kUser = types::Role::User;
constexpr auto kAssistant = types::Role::Assistant;

class ImportCodex : public morvellan_test::ImportTest {
protected:
    fs::path codex = morvellan_test::test_dir() / "codex-home";
    fs::path sessions = codex / "sessions";

    std::vector<std::string> listed(const fs::path& folder) {
        std::vector<std::string> out;
        for (const auto& [time, path] : list_rollout_files(folder)) out.push_back(path.lexically_relative(folder));
        return out;
    }
};

TEST_F(ImportCodex, TheWalkFindsRolloutsAtAnyDepthAndNothingElse) {
    write(sessions / "2026/01/02/rollout-a.jsonl", "{}\n");
    write(sessions / "2026/01/02/rollout-a.json", "{}\n");
    write(sessions / "top.jsonl", "");
    write(sessions / "x.JSONL", "");
    write(sessions / "x.jsonl.bak", "");
    write(sessions / ".jsonl", "");  // a hidden name has no extension
    fs::create_directories(sessions / "folder.jsonl");
    write(sessions / "folder.jsonl/inner.jsonl", "");
    EXPECT_THAT(listed(sessions),
                UnorderedElementsAreArray({"2026/01/02/rollout-a.jsonl", "top.jsonl", "folder.jsonl/inner.jsonl"}));
}

TEST_F(ImportCodex, TheWalkGivesEachFileItsListingTime) {
    write(sessions / "old.jsonl", "");
    write(sessions / "a/new.jsonl", "");
    const auto base = fs::last_write_time(sessions / "old.jsonl");
    fs::last_write_time(sessions / "old.jsonl", base - std::chrono::hours(48));
    fs::last_write_time(sessions / "a/new.jsonl", base + std::chrono::hours(1));
    auto files = list_rollout_files(sessions);
    ASSERT_EQ(files.size(), 2U);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files[0].second.filename(), "old.jsonl");
    EXPECT_EQ(files[0].first, base - std::chrono::hours(48));
    EXPECT_EQ(files[1].second.filename(), "new.jsonl");
    EXPECT_EQ(files[1].first, base + std::chrono::hours(1));
}

// Links to folders are followed, but a folder met again is not walked again: a link to a parent
// would otherwise loop for ever.
TEST_F(ImportCodex, TheWalkFollowsFolderLinksAndWalksEachFolderOnce) {
    write(sessions / "2026/a.jsonl", "");
    write(codex / "elsewhere/b.jsonl", "");
    fs::create_directory_symlink(sessions, sessions / "2026/loop");
    fs::create_directory_symlink("..", sessions / "2026/up");
    fs::create_directory_symlink(codex / "elsewhere", sessions / "linked");
    fs::create_directory_symlink(codex / "elsewhere", sessions / "linked-again");
    fs::create_symlink(codex / "missing.jsonl", sessions / "dangling.jsonl");
    const auto found = listed(sessions);
    EXPECT_EQ(std::count(found.begin(), found.end(), "2026/a.jsonl"), 1);
    EXPECT_EQ(found.size(), 3U) << ::testing::PrintToString(found);
    EXPECT_EQ(std::count_if(found.begin(), found.end(), [](const std::string& p) { return p.ends_with("b.jsonl"); }),
              1);
    EXPECT_EQ(std::count(found.begin(), found.end(), "dangling.jsonl"), 1);
}

TEST_F(ImportCodex, TheWalkOfAMissingOrUnlistableFolderIsEmpty) {
    EXPECT_TRUE(list_rollout_files(sessions).empty());
    write(sessions, "a file, not a folder");
    EXPECT_TRUE(list_rollout_files(sessions).empty());
}

// A FIFO is listed like any file and never opened, so the walk does not wait for a writer.
TEST_F(ImportCodex, TheWalkNeverOpensAFifo) {
    fs::create_directories(sessions);
    ASSERT_EQ(::mkfifo((sessions / "pipe.jsonl").c_str(), 0600), 0);
    EXPECT_THAT(listed(sessions), UnorderedElementsAreArray({"pipe.jsonl"}));
}

TEST_F(ImportCodex, TwoWalksAtOnceFindTheSameFiles) {
    for (int day = 0; day < 20; ++day) write(sessions / "2026/01" / std::to_string(day) / "r.jsonl", "");
    std::vector<RolloutFile> first, second;
    std::thread other([&] { first = list_rollout_files(sessions); });
    second = list_rollout_files(sessions);
    other.join();
    EXPECT_EQ(first.size(), 20U);
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(first, second);
}

TEST_F(ImportCodex, ContentTextJoinsThePartsOfTheWordOnly) {
    struct Case {
        const char* content;
        const char* word;
        const char* want;
    };
    const Case cases[] = {
        {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "text", "a\nb"},
        {R"([{"type":"Text","text":"a"},{"type":"text","text":"b"}])", "Text", "a"},
        {R"([{"type":"text","text":7},{"type":"text"},{"text":"x"},"s",{"type":"text","text":"c"}])", "text", "c"},
        {R"({"type":"text","text":"a"})", "text", ""},
        {R"("text")", "text", ""},
        {R"([])", "text", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(content_text(Value::parse(c.content), c.word), c.want) << c.content;
    }
}

TEST_F(ImportCodex, TheIndexTakesStringPairsAndTheLastLineWins) {
    const SessionIndex index = read_index(
        "{\"id\":\"a\",\"thread_name\":\"First\"}\r\n"
        "not json\n"
        "{\"id\":\"b\",\"thread_name\":3}\n"
        "{\"id\":\"c\"}\n"
        "\n"
        "{\"id\":\"a\",\"thread_name\":\"Renamed\",\"updated_at\":\"x\"}\n"
        "{\"id\":\"d\",\"thread_name\":\"No newline\"}");
    EXPECT_EQ(index, (SessionIndex{{"a", "Renamed"}, {"d", "No newline"}}));
    EXPECT_TRUE(read_index("").empty());
}

TEST_F(ImportCodex, NoHomeFolderSaysSo) {
    for (const char* value : {"relative/codex", static_cast<const char*>(nullptr)}) {
        morvellan_test::ScopedEnv codex_home("CODEX_HOME", value ? std::optional<std::string>(value) : std::nullopt);
        morvellan_test::ScopedEnv no_home("HOME", std::nullopt);
        morvellan_test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
        EXPECT_TRUE(read_sessions().empty());
        EXPECT_THAT(imports_log(), HasSubstr("Codex: no home folder"));
    }
}

TEST_F(ImportCodex, AHomeWithoutSessionsReadsNothing) {
    fs::create_directories(codex);
    morvellan_test::ScopedEnv env("CODEX_HOME", codex.string());
    EXPECT_TRUE(read_sessions().empty());
    EXPECT_THAT(imports_log(), HasSubstr("Codex: reading " + sessions.string() + " (exists: false), 0 rollout files"));
}

// An empty CODEX_HOME counts as unset: the home's .codex is read.
TEST_F(ImportCodex, AnEmptyCodexHomeFallsBackToTheHomeFolder) {
    morvellan_test::ScopedEnv env("CODEX_HOME", "");
    write(home() / ".codex/sessions/2026/01/02/r.jsonl", line(header("s-home")) + line(said("user_message", "hi")));
    write(home() / ".codex/session_index.jsonl", R"({"id":"s-home","thread_name":"From home"})"
                                                 "\n");
    const auto read = read_sessions();
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].id, "s-home");
    EXPECT_EQ(read[0].title, "From home");
}

// What makes a file a session: the first line that parses, and only that one.
TEST_F(ImportCodex, TheFirstParsableLineMustBeASessionHeader) {
    const std::string user = line(said("user_message", "hi"));
    Value no_cwd = header();
    no_cwd["payload"].erase("cwd");
    Value number_id = header();
    number_id["payload"]["id"] = 7;
    Value bad_type = header();
    bad_type["type"] = "session_start";
    struct Case {
        std::string name, text;
        bool read;
    };
    const Case cases[] = {
        {"blank-first", "\n" + line(header()) + user, true},
        {"garbage-first", "{not json\n\"unterminated\n" + line(header()) + user, true},
        {"crlf", header().dump() + "\r\n" + user, true},
        {"event-first", line(said("user_message", "early")) + line(header()) + user, false},
        {"no-cwd", line(no_cwd) + user, false},
        {"number-id", line(number_id) + user, false},
        {"other-type", line(bad_type) + user, false},
        {"scalar-first", "42\n" + line(header()) + user, false},
        {"empty", "", false},
        {"not-utf8-first", "\xff\xfe\n" + line(header()) + user, false},
    };
    for (const Case& c : cases) {
        const fs::path path = sessions / (c.name + ".jsonl");
        write(path, c.text);
        const auto read = read_session(path, {});
        EXPECT_EQ(read.has_value(), c.read) << c.name;
        const std::string skipped = "Codex: skipped " + path.string() + ": no session_meta with an id and folder";
        if (c.read) {
            EXPECT_EQ(read->id, "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b") << c.name;
            EXPECT_EQ(read->folder, "/work/p") << c.name;
            EXPECT_EQ(read->created_at, kStartMs) << c.name;
            EXPECT_EQ(read->agent, types::AgentKind::Codex) << c.name;
            EXPECT_FALSE(read->transcript_only) << c.name;
            EXPECT_EQ(texts(*read), (Texts{{kUser, "hi"}})) << c.name;
            EXPECT_THAT(imports_log(), Not(HasSubstr(skipped))) << c.name;
        } else {
            EXPECT_THAT(imports_log(), HasSubstr(skipped)) << c.name;
        }
    }
}

TEST_F(ImportCodex, AHeaderTimeThatIsMissingOrMalformedIsZero) {
    for (const Value& stamp : {Value(), Value(12), Value("yesterday")}) {
        Value h = header();
        if (stamp.is_null())
            h["payload"].erase("timestamp");
        else
            h["payload"]["timestamp"] = stamp;
        write(sessions / "t.jsonl", line(h) + line(event({{"type", "user_message"}, {"message", "hi"}}, std::nullopt)));
        const auto read = read_session(sessions / "t.jsonl", {});
        ASSERT_TRUE(read) << stamp;
        EXPECT_EQ(read->created_at, 0) << stamp;
        ASSERT_EQ(read->messages.size(), 1U);
        EXPECT_EQ(read->messages[0].created_at, 0) << stamp;
    }
}

TEST_F(ImportCodex, ASubagentIsNamedByItsThreadSourceOrAnObjectSource) {
    struct Case {
        Value thread_source, source;
        bool subagent;
    };
    const Case cases[] = {
        {"user", "exec", false},
        {"user", Value{{"subagent", {{"thread_spawn", {{"parent_thread_id", "p"}}}}}}, true},
        {"subagent", "exec", true},
        {"review", "vscode", true},
        {Value(), "vscode", false},
        {Value(), Value{{"subagent", "review"}}, true},
        {5, "cli", false},
        {5, Value::object(), true},
        {Value(), Value(), false},
    };
    for (const Case& c : cases) {
        Value h = header();
        h["payload"].erase("thread_source");
        h["payload"].erase("source");
        if (!c.thread_source.is_null()) h["payload"]["thread_source"] = c.thread_source;
        if (!c.source.is_null()) h["payload"]["source"] = c.source;
        write(sessions / "s.jsonl", line(h));
        const auto read = read_session(sessions / "s.jsonl", {});
        ASSERT_TRUE(read);
        EXPECT_EQ(read->subagent, c.subagent) << c.thread_source << " " << c.source;
    }
}

TEST_F(ImportCodex, MessagesComeFromCompletedItemsElseFromEvents) {
    struct Case {
        std::string name;
        std::vector<Value> lines;
        Texts want;
    };
    Value nested = {{"type", "response_item"}, {"payload", {{"type", "event_msg"}, {"message", "decoy"}}}};
    Value typed_elsewhere = said("user_message", "not an event");
    typed_elsewhere["type"] = "compacted";
    const Case cases[] = {
        {"items-win",
         {said("user_message", "typed"), item("UserMessage", parts("text", {"typed"})), said("agent_message", "said"),
          item("AgentMessage", parts("Text", {"answer", "more"}))},
         {{kUser, "typed"}, {kAssistant, "answer\nmore"}}},
        {"events-only",
         {said("user_message", "  question  "), said("agent_message", "one"), said("agent_message", "two"),
          said("user_message", "again"), said("user_message", "and again")},
         {{kUser, "question"}, {kAssistant, "one\n\ntwo"}, {kUser, "again"}, {kUser, "and again"}}},
        {"wrong-part-case",
         {item("AgentMessage", parts("text", {"lower"})), item("UserMessage", parts("Text", {"upper"})),
          said("user_message", "fallback")},
         {{kUser, "fallback"}}},
        {"nested-decoy", {nested, typed_elsewhere, said("user_message", "real")}, {{kUser, "real"}}},
        {"odd-payloads",
         {event({{"type", "user_message"}, {"message", 3}}), event({{"type", "token_count"}, {"message", "x"}}),
          event("scalar payload"), event({{"type", "item_completed"}, {"item", "x"}}),
          event({{"type", "item_completed"}, {"item", {{"type", "Reasoning"}, {"content", parts("text", {"r"})}}}}),
          said("agent_message", "   "), said("user_message", "kept")},
         {{kUser, "kept"}}},
    };
    for (const Case& c : cases) {
        std::string text = line(header());
        for (const Value& v : c.lines) text += line(v);
        text += "{\"type\":\"event_msg\", broken\n";
        write(sessions / "m.jsonl", text);
        const auto read = read_session(sessions / "m.jsonl", {});
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(texts(*read), c.want) << c.name;
    }
}

// Lines are only searched before they are parsed; a kind spelled with an escape is still read.
TEST_F(ImportCodex, AKindSpelledWithAnEscapeIsStillRead) {
    write(sessions / "e.jsonl",
          line(header()) +
              R"({"type":"event_msg","payload":{"type":"user\u005fmessage","message":"escaped"}})"
              "\n" +
              R"({"type":"event_msg","payload":{"type":"token_count","message":"user_message"}})"
              "\n" +
              R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"Agent\u004dessage",)"
              R"("content":[{"type":"Text","text":"escaped item"}]}}})"
              "\n");
    const auto read = read_session(sessions / "e.jsonl", {});
    ASSERT_TRUE(read);
    EXPECT_EQ(texts(*read), (Texts{{kAssistant, "escaped item"}}));
    // Without the item, the events are the messages.
    write(sessions / "e.jsonl", line(header()) +
                                    R"({"type":"event_msg","payload":{"type":"user\u005fmessage","message":"escaped"}})"
                                    "\n");
    EXPECT_EQ(texts(*read_session(sessions / "e.jsonl", {})), (Texts{{kUser, "escaped"}}));
}

// Each event line is taken as a parse of the whole line would take it: its own type wherever it
// stands, a member named twice by its last value, white space anywhere, escapes decoded, nothing
// from a line that is not one whole object; a member nested deeper than a parse's budget is only
// passed over.
TEST_F(ImportCodex, AnEventLineIsReadAsItsParseReadsIt) {
    const std::string said = R"("payload":{"type":"user_message","message":)";
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::vector<std::pair<std::string, Texts>> cases = {
        {R"({"payload":{"message":"late kind","type":"user_message"},"type":"event_msg"})", {{kUser, "late kind"}}},
        {R"({"type":"event_msg",)" + said + R"("replaced"},"type":"compacted"})", {}},
        {R"({"type":"compacted",)" + said + R"("event_msg"},"type":"event_msg"})", {{kUser, "event_msg"}}},
        {R"({"type":"event_msg",)" + said + R"("first"},"payload":{"type":"token_count"}})", {}},
        {R"({"type":"event_msg","payload":{"type":"token_count"},)" + said + R"("second"}})", {{kUser, "second"}}},
        {R"({"type":"event_msg",)" + said + R"("one","message":"two"}})", {{kUser, "two"}}},
        {R"({ "type" : "event_msg" , "payload" : { "type" :	"agent_message" , "message" : "spaced" } } )",
         {{kAssistant, "spaced"}}},
        {R"({"t\u0079pe":"event_msg","payload":{"typ\u0065":"user_message","m\u0065ssage":"escaped keys"}})",
         {{kUser, "escaped keys"}}},
        {R"({"type":"event_msg",)" + said + R"("a\"q\u00e9\\"}})", {{kUser, "a\"q\xc3\xa9\\"}}},
        {R"({"type":"event_msg","deep":)" + deep + "," + said + R"("past the budget"}})", {{kUser, "past the budget"}}},
        {R"({"type":"event_msg",)" + said + R"("trailing"}} x)", {}},
        {R"({"type":"event_msg",)" + said + R"("cut"})", {}},
        {R"([{"type":"event_msg",)" + said + R"("in a list"}}])", {}},
        {R"({"type":"event\u005fmsg",)" + said + R"("only escaped"}})", {}},
        {R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"UserMessage","content":[3,"y",)"
         R"({"type":"text","type":"other","text":"retyped"},{"type":"text","text":"x","text":"kept"},{"text":"z"}]}}})",
         {{kUser, "kept"}}},
        {R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","content":)"
         R"([{"type":"Text","text":"first"}],"content":[{"type":"Text","text":"second"}]}}})",
         {{kAssistant, "second"}}},
        {R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","content":)"
         R"([{"type":"Text","text":"dropped"}]},"item":{"type":"Reasoning"}}})",
         {}},
        {R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","content":"text"}}})",
         {}},
    };
    for (const auto& [text, want] : cases) {
        write(sessions / "l.jsonl", line(header()) + text + "\n");
        const auto read = read_session(sessions / "l.jsonl", {});
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(texts(*read), want) << text;
    }
}

TEST_F(ImportCodex, AnEventWithoutItsOwnTimeTakesTheHeaders) {
    write(sessions / "t.jsonl",
          line(header()) + line(event({{"type", "user_message"}, {"message", "a"}}, std::nullopt)) +
              line(event({{"type", "agent_message"}, {"message", "b"}}, "bad time")) + line(said("user_message", "c")));
    const auto read = read_session(sessions / "t.jsonl", {});
    ASSERT_TRUE(read);
    ASSERT_EQ(read->messages.size(), 3U);
    EXPECT_EQ(read->messages[0].created_at, kStartMs);
    EXPECT_EQ(read->messages[1].created_at, kStartMs);
    EXPECT_EQ(read->messages[2].created_at, kStartMs + 1000);
}

// A read that fails after the header keeps what came before it; the file is not dropped.
TEST_F(ImportCodex, ABadByteAfterTheHeaderEndsTheReadKeepingTheMessagesSoFar) {
    std::string text = line(header()) + line(said("user_message", "before"));
    // Enough lines that the bad byte falls in a later buffer than the first message.
    for (int i = 0; i < 400; ++i) text += line({{"type", "response_item"}, {"payload", std::string(40, 'r')}});
    text += line(said("agent_message", "same buffer as the bad byte"));
    text += "\xc3\x28\n" + line(said("user_message", "after"));
    write(sessions / "b.jsonl", text);
    const auto read = read_session(sessions / "b.jsonl", {});
    ASSERT_TRUE(read);
    EXPECT_EQ(texts(*read), (Texts{{kUser, "before"}, {kAssistant, "same buffer as the bad byte"}}));
}

TEST_F(ImportCodex, ReadSessionsTitlesFromTheIndexAndLogsTheWalk) {
    morvellan_test::ScopedEnv env("CODEX_HOME", codex.string());
    write(sessions / "2026/01/02/a.jsonl", line(header("s-a")) + line(said("user_message", "a")));
    write(sessions / "2026/01/03/b.jsonl", line(header("s-b")) + line(said("user_message", "b")));
    write(sessions / "2026/01/03/c.json", line(header("s-c")) + line(said("user_message", "c")));
    write(codex / "session_index.jsonl", R"({"id":"s-a","thread_name":"Old"})"
                                         "\n"
                                         R"({"id":"s-a","thread_name":"New"})"
                                         "\n");
    auto read = read_sessions();
    std::sort(read.begin(), read.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    ASSERT_EQ(read.size(), 2U);
    EXPECT_EQ(read[0].title, "New");
    EXPECT_EQ(read[1].title, std::nullopt);
    EXPECT_THAT(imports_log(), HasSubstr("Codex: reading " + sessions.string() + " (exists: true), 2 rollout files"));
}

// A FIFO and a link loop under "sessions" cost a line each and never wait; an unreadable index is
// an empty one.
TEST_F(ImportCodex, AFifoALoopAndAnUnreadableIndexNeverStopTheRead) {
    morvellan_test::ScopedEnv env("CODEX_HOME", codex.string());
    write(sessions / "2026/ok.jsonl", line(header("s-ok")) + line(said("user_message", "fine")));
    ASSERT_EQ(::mkfifo((sessions / "2026/waits.jsonl").c_str(), 0600), 0);
    fs::create_directory_symlink(sessions, sessions / "2026/loop");
    fs::create_directories(codex);
    ASSERT_EQ(::mkfifo((codex / "session_index.jsonl").c_str(), 0600), 0);
    const auto read = read_sessions();
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].id, "s-ok");
    EXPECT_EQ(read[0].title, std::nullopt);
    EXPECT_THAT(imports_log(),
                HasSubstr("Codex: couldn't read " + (sessions / "2026/waits.jsonl").string() + ": not a regular file"));
}

TEST_F(ImportCodex, AMissingFileGivesTheSystemsText) {
    EXPECT_FALSE(read_session(sessions / "gone.jsonl", {}));
    EXPECT_THAT(imports_log(), HasSubstr("Codex: couldn't read " + (sessions / "gone.jsonl").string() +
                                         ": No such file or directory"));
}

// A 2 GB line without a newline (a sparse file) after the header: read through in bounded memory,
// in a child so that its peak size is its own, and the messages before it stay.
TEST_F(ImportCodex, AHugeLineWithoutANewlineCannotFillMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocators keep freed blocks";
#endif
    const fs::path path = sessions / "huge.jsonl";
    write(path, line(header()) + line(said("user_message", "before the flood")) + "{\"type\":\"event_msg\",\"x\":\"");
    fs::resize_file(path, std::uintmax_t{2} << 30);
    const std::string report = morvellan_test::report_from_child([&] {
        const std::size_t before = morvellan_test::peak_memory();
        const auto read = read_session(path, {});
        const std::size_t grown = morvellan_test::peak_memory() - before;
        return (read ? std::to_string(read->messages.size()) : "none") + " " + std::to_string(grown);
    });
    fs::remove(path);
    ASSERT_EQ(report.substr(0, 2), "1 ") << report;
    // The line is kept up to its 64 MiB bound and then only checked.
    EXPECT_LT(std::stoull(report.substr(2)), std::size_t{192} << 20) << report;
}

// A header line past the line bound counts as unparsable: the walk goes on to the next line.
TEST_F(ImportCodex, AnOverlongHeaderLineIsPassedOver) {
    Value big = header("s-big");
    big["payload"]["base_instructions"] = std::string((std::size_t{64} << 20) + 16, 'b');
    write(sessions / "big.jsonl", line(big) + line(header("s-small")) + line(said("user_message", "hi")));
    const auto read = read_session(sessions / "big.jsonl", {});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, "s-small");
}

// The pinned Codex CLI against the Responses stand-in, with a private CODEX_HOME (outside /tmp, as
// Codex wants), HOME, XDG folders and TMPDIR: an exec run, an app-server thread given a name, and a
// child the app-server's thread spawned.
class CodexPeer {
public:
    static constexpr std::string_view kKeyVar = "MORVELLAN_TEST_RESPONSES_KEY";

    explicit CodexPeer(fs::path cli) : cli_(std::move(cli)) {
        const fs::path homes = fs::path(std::getenv("MORVELLAN_PEERS_DIR")).parent_path() / "codex-homes";
        fs::create_directories(homes);
        std::string pattern = (homes / "import-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no codex home";
        home = pattern;
        codex_home_.emplace("CODEX_HOME", home.string());
        fs::create_directories(tmp_);
        std::ofstream(home / "config.toml") << model.codex_config("gpt-5.1-codex-mini", kKeyVar);
    }
    ~CodexPeer() {
        std::error_code error;
        fs::remove_all(home, error);
    }

    system::process::Command command(const fs::path& folder) const {
        system::process::Command command;
        command.program = cli_.string();
        command.cwd = folder;
        command.set_env(std::string(kKeyVar), "sk-stand-in");
        command.set_env("TMPDIR", tmp_.string());
        command.remove_env("OPENAI_API_KEY").remove_env("CODEX_API_KEY");
        return command;
    }

    // One `codex exec` run; fails the test unless it exits 0.
    void exec(const fs::path& folder, const std::string& prompt) {
        system::process::Command run = command(folder);
        run.arg("exec").arg("--skip-git-repo-check").arg(prompt);
        run.stdin_stream = system::process::NullStream{};
        const fs::path out = tmp_ / "exec.txt";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        run.stdout_stream = system::process::FdStream{fd};
        run.stderr_stream = system::process::FdStream{fd};
        auto child = system::process::spawn(run);
        ::close(fd);
        ASSERT_TRUE(child) << child.error();
        auto status = child->wait_for(std::chrono::minutes(2));
        const bool exited = status && *status;
        if (!exited) child->kill_tree(SIGKILL);
        ASSERT_TRUE(exited && (*status)->success()) << morvellan_test::read_file(out);
    }

    fs::path home;
    morvellan_test::ResponsesStandin model;

private:
    fs::path cli_;
    fs::path tmp_ = morvellan_test::test_dir() / "codex-tmp";
    std::optional<morvellan_test::ScopedEnv> codex_home_;
};

TEST_F(ImportCodex, ReadsTheRolloutsThePinnedCliWrites) {
    MV_REQUIRE_PEER(cli, "codex");
    CodexPeer peer(cli);
    const fs::path project = morvellan_test::test_dir() / "project";
    fs::create_directories(project);
    peer.exec(project, "Say hello from exec.");
    std::string named, parent;
    {
        morvellan_test::CodexAppServer server(peer.command(project));
        ASSERT_TRUE(server.initialize());
        named = server.start_thread(project.string());
        ASSERT_FALSE(named.empty());
        ASSERT_TRUE(server.turn(named, "Hi there."));
        ASSERT_TRUE(server.request("thread/name/set", {{"threadId", named}, {"name", "Named by the app"}}).is_object());
        parent = server.start_thread(project.string());
        ASSERT_FALSE(parent.empty());
        ASSERT_TRUE(server.turn(parent, "SPAWN: Say hi from the child."));
        // The child writes its own rollout as it runs; wait for it before the server goes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (list_rollout_files(peer.home / "sessions").size() < 4 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const auto read = read_sessions();
    ASSERT_EQ(read.size(), 4U) << imports_log();
    std::vector<const ImportedConversation*> subagents, exec_runs;
    const ImportedConversation* named_read = nullptr;
    for (const auto& c : read) {
        EXPECT_EQ(c.agent, types::AgentKind::Codex);
        EXPECT_FALSE(c.transcript_only);
        EXPECT_TRUE(usable_session_id(c.id)) << c.id;
        EXPECT_GT(c.created_at, 0) << c.id;
        if (c.subagent) subagents.push_back(&c);
        if (c.id == named) named_read = &c;
        if (!c.subagent && c.id != named && c.id != parent) exec_runs.push_back(&c);
    }
    ASSERT_EQ(subagents.size(), 1U);
    EXPECT_NE(subagents[0]->id, parent);
    ASSERT_EQ(exec_runs.size(), 1U);
    EXPECT_EQ(texts(*exec_runs[0]), (Texts{{kUser, "Say hello from exec."}, {kAssistant, "Hello from the stand-in."}}));
    EXPECT_EQ(exec_runs[0]->folder, project.string());
    ASSERT_NE(named_read, nullptr);
    EXPECT_EQ(named_read->title, "Named by the app");
    EXPECT_EQ(texts(*named_read), (Texts{{kUser, "Hi there."}, {kAssistant, "Hello from the stand-in."}}));
    // The counts a scan reports: the child counted among the sub-agent runs.
    const auto kept = read_conversations(types::ImportSource::Codex, types::AgentKind::Claude);
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const auto& c) { return c.subagent; }), 1);
}

}  // namespace
}  // namespace morvellan_server::import::codex
