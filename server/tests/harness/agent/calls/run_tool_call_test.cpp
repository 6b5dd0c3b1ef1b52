#include "harness/agent/calls/run_tool_call.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/agent/calls/app.h"
#include "harness/tools/describe/call_summary.h"
#include "harness/tools/dispatch.h"
#include "harness/tools/files.h"
#include "support/read_file.h"
#include "system/helpers.h"
#include "utf8/utf8.h"

namespace morvellan_server::harness::agent::calls {
namespace {

namespace stdfs = std::filesystem;
using json::Value;
using morvellan_test::App;

// The application answers a forwarded call with this output.
App::Answer output_answer(std::string output, bool error = false) {
    return [output = std::move(output), error](const Value& event) -> std::optional<Value> {
        if (event["type"] == "api.mcp_call")
            return Value{{"type", "reply"}, {"id", event["id"]}, {"output", output}, {"error", error}};
        return Value{{"type", "reply"}, {"id", event["id"]}, {"allow", true}};
    };
}

TEST(AgentCallsCall, EmptyArgumentsRunWithAnEmptyObjectAndBrokenOnesAreNamed) {
    for (const char* arguments : {"", "  \n\t ", "\u3000"}) {
        App app;
        EXPECT_EQ(app.call("c1", "read_file", arguments), (CallOutcome{"path is required", false}));
        EXPECT_EQ(app.types(), (std::vector<std::string>{"api.tool", "api.tool_done"}));
        EXPECT_EQ(app.last("api.tool")["summary"],
                  tools::describe::call_summary("read_file", Value::object(), app.root));
        EXPECT_EQ(app.last("api.tool_done"),
                  (Value{{"type", "api.tool_done"}, {"id", "c1"}, {"error", true}, {"output", "path is required"}}));
    }
    App app;

    const std::string cut = R"({"path":"a.txt","content":"half a fi)";
    const std::string reason = json::parse(cut).error();
    ASSERT_NE(reason.find("line 1"), std::string::npos) << reason;
    for (const bool cut_off : {false, true}) {
        app.clear();
        app.turn.reply_cut_off = cut_off;
        const std::string text =
            cut_off ? "Your reply reached the output limit, so these arguments were cut off (" + reason +
                          "). Make the call again with less in it, such as a shorter file written first and the rest "
                          "added with edit_file."
                    : "The arguments were not valid JSON (" + reason + "); call the tool again";
        EXPECT_EQ(app.call("c2", "write_file", cut), (CallOutcome{text, false}));
        EXPECT_EQ(app.events(), (std::vector<Value>{
                                    {{"type", "api.tool"}, {"id", "c2"}, {"name", "write_file"}, {"summary", ""}},
                                    {{"type", "api.tool_done"}, {"id", "c2"}, {"error", true}, {"output", text}},
                                }));
    }
    EXPECT_EQ(app.turn.repeat_count, 0u);  // a call that ends there does not count
    EXPECT_FALSE(stdfs::exists(app.root / "a.txt"));
    // Any JSON value is taken: a list has no members.
    EXPECT_EQ(app.call("c3", "read_file", "[1, 2]").text, "path is required");
}

TEST(AgentCallsCall, TheRepeatNoteComesOnTheThirdFifthAndEighthCall) {
    App app;
    morvellan_test::write_file(app.root / "a.txt", "needle\n");
    const auto note = [](int n) {
        return "\n\n(You have now made this exact call " + std::to_string(n) +
               " times in a row, and the same call gives the same result. Try a different approach, or tell the user "
               "what is in the way.)";
    };
    const std::string plain = app.call("g0", "grep", R"({"pattern":"needle"})").text;
    const std::vector<std::string> spellings = {R"({"pattern":"needle"})", R"({ "pattern" : "needle" })",
                                                "{\n\"pattern\":\"needle\"}"};
    app.call("x", "glob", R"({"pattern":"*"})");  // starts the count again
    for (int n = 1; n <= 9; ++n) {
        const std::string text = app.call("g" + std::to_string(n), "grep", spellings[n % 3]).text;
        const bool noted = n == 3 || n == 5 || n == 8;
        EXPECT_EQ(text, plain + (noted ? note(n) : "")) << n;
        EXPECT_EQ(app.last("api.tool_done")["output"], text);
    }
    // Members in another order are the same call; another call in between starts again at 1.
    app.call("o1", "grep", R"({"pattern":"needle","case_insensitive":true})");
    app.call("o2", "grep", R"({"case_insensitive":true,"pattern":"needle"})");
    EXPECT_EQ(app.turn.repeat_count, 2u);
    app.call("o3", "list_dir", "{}");
    EXPECT_EQ(app.turn.repeat_count, 1u);

    // The job tools that only look are exempt and leave the count alone; job_kill is not.
    app.answer(output_answer("running"));
    for (int n = 0; n < 8; ++n)
        EXPECT_EQ(app.call("j" + std::to_string(n), "job_output", R"({"id":"1"})").text, "running");
    EXPECT_EQ(app.turn.repeat_count, 1u);
    EXPECT_EQ(app.call("l", "job_list", "{}").text, "running");
    for (int n = 1; n <= 3; ++n) app.call("k" + std::to_string(n), "job_kill", R"({"id":"1"})");
    EXPECT_EQ(app.last("api.tool_done")["output"], "running" + note(3));
}

TEST(AgentCallsCall, LongOutputsAreSavedWholeAndCut) {
    App app;
    app.turn.request.mode = types::AccessMode::FullAccess;
    const stdfs::path folder = stdfs::path(app.turn.request.sessionsDir) / app.turn.session_id;

    app.answer(output_answer(std::string(40'000, 'a')));
    EXPECT_EQ(app.call("call_1", "bash", R"({"command":"x"})").text, std::string(40'000, 'a'));
    EXPECT_FALSE(stdfs::exists(folder));

    const struct {
        const char* id;
        std::string output;
    } cases[] = {
        {"call_Ab-9!x", std::string(40'001, 'b')},
        {"call_\u00e9\u00e9_2", std::string(29'998, 'h') + "\u20ac" + std::string(14'999, 't')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        app.answer(output_answer(c.output));
        const std::string text = app.call(c.id, "bash", Value{{"command", c.id}}.dump()).text;
        const stdfs::path saved = folder / saved_output_name(c.id);
        EXPECT_TRUE(morvellan_test::read_file(saved) == c.output);
        EXPECT_TRUE(text == tools::dispatch::cut_output(c.output, saved));
        EXPECT_TRUE(utf8::is_valid(text));
        EXPECT_TRUE(app.last("api.tool_done")["output"] == text);
    }
    EXPECT_EQ(saved_output_name("call_Ab-9!x"), "call_Ab-9x.txt");
    EXPECT_EQ(saved_output_name("call_\u00e9\u00e9_2"), "call__2.txt");
    const std::string made = saved_output_name("!?./..");
    EXPECT_EQ(made.size(), 36u + 4u) << made;
    EXPECT_NE(made, saved_output_name("!?./.."));
    // 45,000 bytes whose 30,000th byte lies inside a three-byte character: the head ends before it.
    const std::string second = app.last("api.tool_done")["output"];
    EXPECT_TRUE(second.substr(0, 30'000) == std::string(29'998, 'h') + "\n\n");

    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((folder / "call_Ab-9x.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A folder that cannot be written: the cut goes on with the short note.
    app.turn.request.sessionsDir = "relative/sessions";
    app.answer(output_answer(std::string(40'001, 'c')));
    EXPECT_TRUE(app.call("c9", "bash", R"({"command":"c"})").text ==
                tools::dispatch::cut_output(std::string(40'001, 'c'), std::nullopt));
    EXPECT_FALSE(stdfs::exists(app.root / "relative"));
}

// Ids that strip to one name, and ids a provider starts again at each reply, never share a file:
// the later outputs get "-2", "-3", … and the text the model reads names the file that holds them.
TEST(AgentCallsCall, SavedOutputsOfIdsOfOneNameNeverShareAFile) {
    App app;
    app.turn.request.mode = types::AccessMode::FullAccess;
    const stdfs::path folder = stdfs::path(app.turn.request.sessionsDir) / app.turn.session_id;
    const struct {
        const char* id;
        const char* file;
    } cases[] = {
        {"../../EV.IL", "EVIL.txt"},
        {"../..EVIL", "EVIL-2.txt"},
        {"EVIL", "EVIL-3.txt"},
        {"functions.grep:0", "functionsgrep0.txt"},  // one reply
        {"functions.grep:1", "functionsgrep1.txt"},
        {"functions.grep:0", "functionsgrep0-2.txt"},  // the next one
        {"functions.grep:0", "functionsgrep0-3.txt"},
    };
    std::vector<std::string> outputs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        outputs.push_back(std::string(40'001, 'o') + std::to_string(outputs.size()));
        app.answer(output_answer(outputs.back()));
        const std::string text = app.call(c.id, "bash", Value{{"command", c.id}}.dump()).text;
        EXPECT_TRUE(text == tools::dispatch::cut_output(outputs.back(), folder / c.file));
    }
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        EXPECT_TRUE(morvellan_test::read_file(folder / cases[n].file) == outputs[n]) << cases[n].file;
    }
    EXPECT_EQ(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()),
              static_cast<std::ptrdiff_t>(std::size(cases)));
}

TEST(AgentCallsCall, AHundredMegabytesOfForwardedOutputAreSavedWholeAndCut) {
    App app;
    app.turn.request.mode = types::AccessMode::FullAccess;
    std::string output;
    output.reserve(100u << 20);
    for (int i = 0; output.size() < (100u << 20); ++i) output += "line " + std::to_string(i) + "\n";
    app.answer(output_answer(output, true));
    const std::string text = app.call("big", "bash", R"({"command":"yes"})").text;
    const stdfs::path saved = stdfs::path(app.turn.request.sessionsDir) / app.turn.session_id / "big.txt";
    EXPECT_EQ(stdfs::file_size(saved), output.size());
    EXPECT_TRUE(morvellan_test::read_file(saved) == output);
    EXPECT_LT(text.size(), 40'500u);
    EXPECT_TRUE(text.starts_with(output.substr(0, 100)));
    EXPECT_TRUE(text.ends_with(output.substr(output.size() - 100)));
    EXPECT_NE(text.find(" lines cut. The whole output is saved in " + saved.string()), std::string::npos);
    EXPECT_EQ(app.last("api.tool_done")["error"], true);
}

TEST(AgentCallsCall, AStaleWriteIsRefusedUntilTheFileIsReadAgain) {
    App app;
    app.turn.request.mode = types::AccessMode::FullAccess;
    app.allow_all();
    const stdfs::path file = app.root / "a.txt";
    morvellan_test::write_file(file, "one\n");
    const auto write = [&](const std::string& id) {
        return app.call(id, "write_file", R"({"path":"a.txt","content":"mine\n"})").text;
    };
    // Never read in this turn: written without the check.
    EXPECT_EQ(write("w0"), "Wrote a.txt (1 lines)") << "the file tool's own text";
    ASSERT_EQ(morvellan_test::read_file(file), "mine\n");

    app.call("r1", "read_file", R"({"path":"a.txt"})");
    morvellan_test::write_file(file, "someone else's\n");
    const std::string conflict =
        "a.txt changed since you last read it, and writing it would undo that change. Read it again, then make your "
        "change.";
    app.clear();
    EXPECT_EQ(write("w1"), conflict);
    EXPECT_EQ(app.types(), (std::vector<std::string>{"api.tool", "api.tool_done"}));
    EXPECT_EQ(app.last("api.tool_done").count("path"), 0u);
    EXPECT_EQ(morvellan_test::read_file(file), "someone else's\n");
    EXPECT_EQ(write("w2"), conflict);  // the stamp stays as it was

    app.call("r2", "read_file", R"({"path":"./a.txt"})");
    EXPECT_NE(write("w3"), conflict);
    EXPECT_EQ(morvellan_test::read_file(file), "mine\n");
    // The write renewed the stamp, and so does an edit.
    EXPECT_NE(write("w4"), conflict);
    EXPECT_EQ(app.call("e1", "edit_file", R"({"path":"a.txt","old_string":"mine","new_string":"ours"})")
                  .text.find("changed since"),
              std::string::npos);
    EXPECT_NE(write("w5"), conflict);
    // A file gone since it was read may be written.
    stdfs::remove(file);
    EXPECT_NE(write("w6"), conflict);
}

TEST(AgentCallsCall, TheDoneEventNamesThePathOfASuccessfulWrite) {
    App app;
    app.turn.request.mode = types::AccessMode::FullAccess;
    app.allow_all();
    morvellan_test::write_file(app.root / "src/a.txt", "x\n");
    app.call("w", "write_file", R"({"path":"src/../src/new.txt","content":"n"})");
    EXPECT_EQ(app.last("api.tool_done")["path"], "src/new.txt");
    app.call("e", "edit_file", R"({"path":"src/a.txt","old_string":"x","new_string":"y"})");
    EXPECT_EQ(app.last("api.tool_done")["path"], "src/a.txt");
    app.call("e2", "edit_file", R"({"path":"src/a.txt","old_string":"absent","new_string":"y"})");
    EXPECT_EQ(app.last("api.tool_done")["error"], true);
    EXPECT_EQ(app.last("api.tool_done").count("path"), 0u);
    app.call("w2", "write_file", R"({"path":"src/b.txt"})");
    EXPECT_EQ(app.last("api.tool_done").count("path"), 0u);
    app.call("r", "read_file", R"({"path":"src/a.txt"})");
    EXPECT_EQ(app.last("api.tool_done").count("path"), 0u);
}

TEST(AgentCallsCall, PlansAndStoredResults) {
    App app;
    EXPECT_EQ(app.call("u", "update_plan", "{}"),
              (CallOutcome{"The plan is shown to the user. Call update_plan again with the whole list each time a step "
                           "starts or finishes.",
                           false}));
    EXPECT_EQ(app.last("api.todos"), (Value{{"type", "api.todos"}, {"steps", nullptr}}));
    app.call("u2", "update_plan", R"({"steps":[{"step":"a","status":"pending"}]})");
    EXPECT_EQ(app.last("api.todos")["steps"], json::parse(R"([{"step":"a","status":"pending"}])").value());
    EXPECT_EQ(app.call("p", "propose_plan", R"({"plan":5})"),
              (CallOutcome{"The plan was shown to the user, who will reply.", true}));
    EXPECT_EQ(app.last("api.plan"), (Value{{"type", "api.plan"}, {"text", ""}}));
    EXPECT_EQ(app.call("p2", "propose_plan", R"({"plan":"do it"})").stop, true);
    EXPECT_EQ(app.last("api.plan")["text"], "do it");

    // A result the loop ran ahead is used once, in its turn, and then the tool runs again.
    morvellan_test::write_file(app.root / "a.txt", "x\n");
    app.turn.results_ahead.emplace("ahead", ToolResult{.error = false, .text = "stored"});
    EXPECT_EQ(app.call("ahead", "read_file", R"({"path":"a.txt"})").text, "stored");
    EXPECT_TRUE(app.turn.results_ahead.empty());
    EXPECT_EQ(app.turn.read_stamps.count((app.root / "a.txt").string()), 1u);
    EXPECT_NE(app.call("ahead", "read_file", R"({"path":"a.txt"})").text, "stored");
}

TEST(AgentCallsCall, WhichCallsMayRunAhead) {
    App app;
    morvellan_test::write_file(app.root / "a.txt", "x\n");
    const struct {
        const char* name;
        const char* arguments;
        bool ahead;
    } cases[] = {
        {"read_file", R"({"path":"a.txt"})", true},
        {"read_file", "{}", true},
        {"glob", R"({"pattern":"*"})", true},
        {"grep", R"({"pattern":"x"})", true},
        {"list_dir", "{}", true},
        {"read_file", R"({"path":"shot.PNG"})", false},
        {"read_file", R"({"path":"/etc/hostname"})", false},
        {"write_file", R"({"path":"a.txt","content":""})", false},
        {"fetch_url", R"({"url":"http://x"})", false},
        {"bash", R"({"command":"ls"})", false},
        {"job_list", "{}", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(can_run_ahead(app.turn, c.name, json::parse(c.arguments).value()), c.ahead)
            << c.name << " " << c.arguments;

    const Value args = json::parse(R"({"pattern":"x"})").value();
    app.turn.request.mcpTools.push_back({.name = "grep", .server = "s", .tool = "grep"});
    EXPECT_FALSE(can_run_ahead(app.turn, "grep", args));
    app.turn.request.mcpTools.clear();
    app.turn.request.hooks.push_back({.event = types::HookEvent::PostToolUse,
                                      .matcher = "gre.",
                                      .action = types::CommandAction{"true"},
                                      .timeoutSecs = 5});
    EXPECT_FALSE(can_run_ahead(app.turn, "grep", args));
    EXPECT_TRUE(can_run_ahead(app.turn, "glob", args));
    // A search the turn did not offer is not run, ahead or in its turn.
    app.turn.tools = Value::array();
    EXPECT_FALSE(can_run_ahead(app.turn, "glob", args));
}

TEST(AgentCallsImages, AnImageReadJoinsThePendingImages) {
    App app;
    morvellan_test::write_file(app.root / "shot.PNG", "png bytes");
    const std::string path = (app.root / "shot.PNG").string();
    EXPECT_EQ(app.call("i", "read_file", R"({"path":"shot.PNG"})"),
              (CallOutcome{path + " is an image; it follows the tool results.", false}));
    ASSERT_EQ(app.turn.pending_images.size(), 1u);
    EXPECT_EQ(app.turn.pending_images[0], (provider::api::ImageIn{"image/png", "cG5nIGJ5dGVz"}));
    EXPECT_TRUE(app.turn.read_stamps.empty());

    const struct {
        const char* arguments;
        std::string text;
    } failures[] = {
        {R"({"path":"gone.jpg"})", (app.root / "gone.jpg").string() + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : failures) {
        EXPECT_EQ(app.call("f", "read_file", c.arguments), (CallOutcome{c.text, false}));
        EXPECT_EQ(app.last("api.tool_done")["error"], true);
    }
    std::ofstream(app.root / "big.webp", std::ios::binary) << std::string(5'242'881, 'x');
    EXPECT_EQ(app.call("b", "read_file", R"({"path":"big.webp"})").text, "big.webp is larger than 5 MB");
    // A bmp is read as a file, and a folder under an image's name is the dispatcher's to answer.
    morvellan_test::write_file(app.root / "shot.bmp", "not an image type\n");
    EXPECT_EQ(app.call("t", "read_file", R"({"path":"shot.bmp"})").text,
              tools::files::read_file(app.root / "shot.bmp").value());
    stdfs::create_directory(app.root / "dir.png");
    EXPECT_EQ(app.call("d", "read_file", R"({"path":"dir.png"})").text,
              tools::files::read_file(app.root / "dir.png").error());
    EXPECT_EQ(app.turn.pending_images.size(), 1u);
}

}  // namespace
}  // namespace morvellan_server::harness::agent::calls
