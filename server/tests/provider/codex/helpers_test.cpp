#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "json/value.h"
#include "provider/codex/input_items.h"
#include "provider/codex/parse_steps.h"
#include "support/test_dir.h"

namespace morvellan_server::provider::codex {
namespace {

namespace fs = std::filesystem;
using types::Attachment;
using types::AttachmentKind;

TEST(CodexInputItems, ImagesOnlyAfterWhatTheListHolds) {
    std::vector<json::Value> input = {{{"type", "text"}, {"text", "hi"}}};
    input::image_items(input, {Attachment{AttachmentKind::File, "/p/a.txt", "a.txt"},
                               Attachment{AttachmentKind::Image, "/p/shot 1.png", "shot 1.png"},
                               Attachment{AttachmentKind::Folder, "/p/src", "src"},
                               Attachment{AttachmentKind::Image, "/p/\xc3\xa9.jpg", "e.jpg"}});
    EXPECT_EQ(input, (std::vector<json::Value>{{{"type", "text"}, {"text", "hi"}},
                                               {{"type", "localImage"}, {"path", "/p/shot 1.png"}},
                                               {{"type", "localImage"}, {"path", "/p/\xc3\xa9.jpg"}}}));
    std::vector<json::Value> none;
    input::image_items(none, {Attachment{AttachmentKind::File, "/p/a.txt", "a.txt"}});
    EXPECT_TRUE(none.empty());
}

TEST(CodexInputItems, AnswersOnlyWhenAllowedInIdOrder) {
    const types::Answers answers = {{"q2", {"b", "a"}}, {"q10", {}}, {"q1", {"only"}}};
    EXPECT_TRUE(input::answer_entries(answers, false).empty());
    using Entries = std::vector<std::pair<std::string, json::Value>>;
    EXPECT_EQ(input::answer_entries(answers, true), (Entries{{"q1", {{"answers", {"only"}}}},
                                                             {"q10", {{"answers", json::Value::array()}}},
                                                             {"q2", {{"answers", {"b", "a"}}}}}));
    EXPECT_TRUE(input::answer_entries({}, true).empty());
}

TEST(CodexParseSteps, SingleQuotedRuns) {
    struct Case {
        std::string text;
        std::size_t at;
        std::string word;
        bool closed;
        std::size_t at_after;
    };
    const std::vector<Case> cases = {
        {"x 'd e f' g", 3, "abcd e f", true, 9},
        {"'d e f", 1, "abcd e f", false, 6},
        {"'\\n\"$ \t'", 1, "abc\\n\"$ \t", true, 8},
        {"''", 1, "abc", true, 2},
        {"'", 1, "abc", false, 1},
        {"'\xc3\xa9' tail", 1, "abc\xc3\xa9", true, 4},
    };
    for (const auto& c : cases) {
        std::size_t at = c.at;
        std::string word = "abc";
        bool closed = !c.closed;
        parse::read_single_quoted(c.text, at, word, closed);
        EXPECT_EQ(word, c.word) << c.text;
        EXPECT_EQ(closed, c.closed) << c.text;
        EXPECT_EQ(at, c.at_after) << c.text;
    }
}

TEST(CodexParseSteps, EscapedPairKeepsBoth) {
    std::string word = "a";
    parse::push_escaped_pair(word, 'n');
    parse::push_escaped_pair(word, '\\');
    EXPECT_EQ(word, "a\\n\\\\");
}

TEST(CodexParseSteps, ChangedPaths) {
    const fs::path dir = morvellan_test::test_dir();
    fs::create_directories(dir / "real/src");
    fs::create_symlink(dir / "real", dir / "project");
    const std::string root = (dir / "project").string();
    const std::string real = (dir / "real").string();
    const json::Value changes = json::parse(R"([
        {"path": ")" + root + R"(/src/a.cpp", "kind": "update"},
        {"path": "/elsewhere/b.cpp"},
        {"kind": "add"},
        {"path": 7},
        "not an object",
        {"path": ")" + root + R"(x/c.cpp"},
        {"path": ")" + real + R"(/src/d.cpp"},
        {"path": "rel/e.cpp"}
    ])")
                                    .value();
    // Paths are compared as written: one under the link's target is not shortened.
    EXPECT_EQ(parse::changed_paths(&changes, root + "/"),
              (std::vector<std::string>{"src/a.cpp", "/elsewhere/b.cpp", root + "x/c.cpp", real + "/src/d.cpp",
                                        "rel/e.cpp"}));
    EXPECT_TRUE(parse::changed_paths(nullptr, root).empty());
    const json::Value object = {{"path", root + "/a"}};
    EXPECT_TRUE(parse::changed_paths(&object, root).empty());
}

TEST(CodexParseSteps, PlanSteps) {
    using types::PlanStep;
    using types::ToolStatus;
    struct Case {
        const char* json;
        PlanStep expected;
    };
    const std::vector<Case> cases = {
        {R"({"step":"Read","status":"completed"})", {"Read", ToolStatus::Done}},
        {R"({"step":"Write","status":"inProgress"})", {"Write", ToolStatus::Running}},
        {R"({"step":"Test","status":"pending"})", {"Test", ToolStatus::Pending}},
        {R"({"step":"Case","status":"Completed"})", {"Case", ToolStatus::Pending}},
        {R"({"step":"Number","status":3})", {"Number", ToolStatus::Pending}},
        {R"({"step":"Failed","status":"failed"})", {"Failed", ToolStatus::Pending}},
        {R"({"status":"completed"})", {"", ToolStatus::Done}},
        {R"({"step":4})", {"", ToolStatus::Pending}},
        {R"("step")", {"", ToolStatus::Pending}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse::plan_step_from_json(json::parse(c.json).value()), c.expected) << c.json;
}

}  // namespace
}  // namespace morvellan_server::provider::codex
