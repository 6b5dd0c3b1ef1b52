// The pinned Codex CLI's app-server, started through the process layer against the Responses
// stand-in, every output line through the parser. The request lines come from the Codex client's
// builders; the approvals are answered the way the user would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "json/lenient.h"
#include "json/value.h"
#include "provider/codex/input.h"
#include "provider/codex/parse.h"
#include "provider/codex/real_codex.h"
#include "provider/parsed/events.h"
#include "provider/turn/dispatch.h"
#include "provider/turn/launch_input.h"
#include "support/responses_standin.h"
#include "support/test_dir.h"
#include "system/channel/channel.h"
#include "system/helpers.h"
#include "system/process/fd.h"
#include "system/process/process.h"
#include "types/approval.h"

namespace morvellan_server::provider::codex::parse {
namespace {

namespace fs = std::filesystem;
namespace out = events;
namespace sp = system::process;
namespace pt = provider::turn;
using parsed::ParsedEvent;
using types::AccessMode;

constexpr std::string_view kKeyVar = "MORVELLAN_TEST_RESPONSES_KEY";
constexpr std::string_view kModel = "gpt-5.1-codex-mini";
constexpr auto kHangGuard = std::chrono::seconds(120);

// What one turn gave: every event in order, and the raw lines.
struct Turn {
    std::vector<ParsedEvent> events;
    std::vector<json::Value> lines;
    std::vector<parsed::ApprovalRequest> asked;
    bool finished = false;

    template <class Event>
    std::vector<Event> shown() const {
        std::vector<Event> found;
        for (const auto& event : events)
            if (const auto* e = std::get_if<parsed::ServerEvent>(&event))
                if (const auto* wanted = std::get_if<Event>(e)) found.push_back(*wanted);
        return found;
    }
    template <class Item>
    std::vector<Item> items() const {
        std::vector<Item> found;
        for (const auto& event : events)
            if (const auto* e = std::get_if<Item>(&event)) found.push_back(*e);
        return found;
    }
};

// One app-server process with its output read line by line on a worker.
class AppServer {
public:
    AppServer(const fs::path& codex, const fs::path& project) : project_(project) {
        sp::Command command;
        command.program = codex.string();
        command.args = {"app-server", "-c", "tools.update_plan.enabled=true", "-c",
                        "features.default_mode_request_user_input=true"};
        command.cwd = project;
        command.set_env(std::string(kKeyVar), "sk-stand-in");
        const std::string marker = morvellan_test::test_marker();
        command.set_env(marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1));
        command.stdin_stream = sp::PipeStream{};
        command.stdout_stream = sp::PipeStream{};
        command.stderr_stream = sp::NullStream{};
        auto child = sp::spawn(command);
        if (!child) {
            ADD_FAILURE() << child.error();
            return;
        }
        child_.emplace(std::move(*child));
        reader_ = std::thread([this] {
            std::string pending;
            char buffer[65536];
            for (;;) {
                auto got = sp::read_some(child_->stdout_pipe(), buffer, sizeof buffer);
                if (!got || *got == 0) break;
                pending.append(buffer, *got);
                std::size_t from = 0;
                for (std::size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
                    lines_.send(pending.substr(from, nl - from));
                pending.erase(0, from);
            }
            lines_.close();
        });
        launch_.cwd = project_.string();
        context_ = {.project_folder = project_.native(), .message_text = message_, .launch = &launch_};
    }
    ~AppServer() {
        if (child_) {
            child_->kill_tree(SIGKILL);
            (void)child_->wait();
        }
        if (reader_.joinable()) reader_.join();
    }
    bool started() const { return child_.has_value(); }

    void send(const std::string& line) { (void)sp::write_all(child_->stdin_pipe(), line + "\n"); }

    // Opens a new thread, or resumes the stored one; its id, or empty (with the answer's events).
    std::string open(std::optional<std::string> stored = std::nullopt, Turn* answer = nullptr) {
        launch_.session_id = stored;
        for (const auto& line : input::start_session(launch_)) send(line);
        Turn opened = read_until([](const ParsedEvent& e) {
            return std::holds_alternative<parsed::SessionId>(e) || std::holds_alternative<parsed::TurnFinished>(e);
        });
        const auto ids = opened.items<parsed::SessionId>();
        thread_ = ids.empty() ? "" : ids.front().id;
        if (answer) *answer = std::move(opened);
        return thread_;
    }

    using Answer = std::function<std::optional<std::string>(const parsed::ApprovalRequest&)>;
    // Sees every event as it comes; the lines it gives are sent at once.
    using Watch = std::function<std::vector<std::string>(const ParsedEvent&)>;

    // One turn of the thread: every line through the parser until the turn is finished; requests the
    // parser writes back are sent, approvals go to `answer`.
    Turn turn(const std::string& text, AccessMode mode, const Answer& answer = {}, bool plan = false,
              const Watch& watch = {}) {
        message_ = text;
        context_.message_text = message_;
        launch_.access_mode = mode;
        launch_.plan_mode = plan;
        send(input::turn_start_request(launch_, thread_, text, kModel));
        return read_until([](const ParsedEvent& e) { return std::holds_alternative<parsed::TurnFinished>(e); }, answer,
                          watch);
    }

    // A message as the chat sends it once the thread is ready (its lines from `message_requests`),
    // then every line through the parser until the turn is finished.
    Turn message(const std::string& text, const Watch& watch = {}) {
        message_ = text;
        context_.message_text = message_;
        for (const auto& event : input::message_requests(launch_, text, thread_, kModel))
            if (const auto* line = std::get_if<parsed::StdinReply>(&event)) send(line->line);
        return follow(watch);
    }
    // The next turn Codex runs on its own, to its end.
    Turn follow(const Watch& watch = {}) {
        return read_until([](const ParsedEvent& e) { return std::holds_alternative<parsed::TurnFinished>(e); }, {},
                          watch);
    }

    // Closes the input; the exit status once the process has ended.
    std::optional<sp::ExitStatus> close_input() {
        child_->stdin_pipe() = sp::Fd();
        auto waited = child_->wait_until(std::chrono::steady_clock::now() + kHangGuard);
        if (!waited || !*waited) return std::nullopt;
        return **waited;
    }

    const std::string& thread() const { return thread_; }

private:
    Turn read_until(const std::function<bool(const ParsedEvent&)>& done, const Answer& answer = {},
                    const Watch& watch = {}) {
        Turn turn;
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        const auto screen = pt::traits(types::AgentKind::Codex)->line_thread;
        std::string text;
        // The lines the thread's answer brings are the test's own to write.
        const bool opening = thread_.empty();
        bool opened = false;
        while (!turn.finished && lines_.receive_until(text, deadline)) {
            auto value = json::parse(text);
            if (!value) continue;
            // Lines of another thread (a subagent's) are the kind's screen to drop, not the parser's.
            if (auto thread = screen(*value); thread && !thread_.empty() && *thread != thread_) continue;
            turn.lines.push_back(*value);
            for (auto& event : parse_line(*value, context_, "r")) {
                opened = opened || std::holds_alternative<parsed::SessionId>(event);
                if (const auto* reply = std::get_if<parsed::StdinReply>(&event); reply && !(opening && opened))
                    send(reply->line);
                if (const auto* asked = std::get_if<parsed::ApprovalRequest>(&event)) {
                    turn.asked.push_back(*asked);
                    if (answer)
                        if (auto line = answer(*asked)) send(*line);
                }
                if (watch)
                    for (const auto& line : watch(event)) send(line);
                turn.finished = turn.finished || done(event);
                turn.events.push_back(std::move(event));
            }
        }
        return turn;
    }

    fs::path project_;
    std::optional<sp::Child> child_;
    system::channel::Channel<std::string> lines_;
    std::thread reader_;
    std::string message_;
    std::string thread_;
    pt::LaunchInput launch_;
    pt::ParseContext context_;
};

class CodexRealCli : public morvellan_test::RealCodexTest {
protected:
    void SetUp() override {
        RealCodexTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        morvellan_test::write_file(home / "config.toml", model.codex_config(kModel, kKeyVar));
        project = morvellan_test::test_dir() / "project";
        fs::create_directories(project);
    }
    void TearDown() override {
        EXPECT_EQ(morvellan_test::wait_marked_gone(morvellan_test::test_marker(), std::chrono::seconds(30)),
                  std::vector<pid_t>{});
        RealCodexTest::TearDown();
    }

    // The function-call output the model got last.
    std::string last_call_output() const {
        const auto seen = model.seen();
        if (seen.empty()) return {};
        auto body = json::parse(seen.back().body);
        if (!body) return {};
        std::string output;
        for (const auto& item : body->value("input", json::Value::array()))
            if (item.value("type", "") == "function_call_output")
                output =
                    item.at("output").is_string() ? item.at("output").get<std::string>() : item.at("output").dump();
        return output;
    }

    // A thread Codex has stored: opened by a process of its own, one turn run, the process ended.
    std::string stored_thread() {
        AppServer first(this->codex, project);
        EXPECT_TRUE(first.started());
        const std::string thread = first.started() ? first.open() : "";
        if (thread.empty()) return thread;
        EXPECT_TRUE(first.turn("say hello", AccessMode::Supervised).finished);
        EXPECT_EQ(first.close_input(), (sp::ExitStatus{0, std::nullopt}));
        return thread;
    }

    morvellan_test::ResponsesStandin model;
    fs::path project;
};

std::vector<std::string> errors_of(const Turn& turn) {
    std::vector<std::string> texts;
    for (const auto& error : turn.items<parsed::Error>()) texts.push_back(error.text);
    return texts;
}

// The turn's raw lines, shown when one of its checks fails.
std::string lines_of(const Turn& turn) {
    std::string shown;
    for (const auto& line : turn.lines) shown += line.dump() + "\n";
    return shown;
}

TEST_F(CodexRealCli, TextTurnGivesTheThreadTheAnswerAndItsUsage) {
    AppServer codex(this->codex, project);
    ASSERT_TRUE(codex.started());
    const std::string thread = codex.open();
    ASSERT_FALSE(thread.empty());
    const Turn turn = codex.turn("say hello", AccessMode::Supervised);
    ASSERT_TRUE(turn.finished);
    const auto texts = turn.shown<out::TextDelta>();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text, "Hello from the stand-in.");
    const auto turns = turn.items<parsed::AgentTurnId>();
    ASSERT_EQ(turns.size(), 1u);
    const auto usage = turn.items<parsed::Usage>();
    ASSERT_EQ(usage.size(), 1u);
    EXPECT_EQ(usage[0],
              (parsed::Usage{.key = turns[0].id + ":107", .input = 70, .cacheRead = 30, .output = 7, .context = 107}));
    EXPECT_TRUE(errors_of(turn).empty());
    // Every line of the turn was Codex's own thread's, each request answered or ignored.
    const auto seen = model.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].authorization, "Bearer sk-stand-in");
    EXPECT_EQ(codex.close_input(), (sp::ExitStatus{0, std::nullopt}));
}

// A stored thread is resumed as it is; one Codex has no rollout of is replaced by a fresh thread,
// and a malformed id ends the turn with Codex's error.
TEST_F(CodexRealCli, ResumesTheStoredThreadOrStartsAFreshOne) {
    const std::string stored = stored_thread();
    ASSERT_FALSE(stored.empty());
    {
        AppServer again(this->codex, project);
        ASSERT_TRUE(again.started());
        EXPECT_EQ(again.open(stored), stored);
        const Turn turn = again.turn("say hello", AccessMode::Supervised);
        ASSERT_TRUE(turn.finished);
        ASSERT_EQ(turn.shown<out::TextDelta>().size(), 1u);
        EXPECT_EQ(again.close_input(), (sp::ExitStatus{0, std::nullopt}));
    }
    {
        AppServer unknown(this->codex, project);
        ASSERT_TRUE(unknown.started());
        const std::string missing = "01a2b6cc-0000-7000-8000-000000000000";
        const std::string fresh = unknown.open(missing);
        ASSERT_FALSE(fresh.empty());
        EXPECT_NE(fresh, missing);
        EXPECT_NE(fresh, stored);
        const Turn turn = unknown.turn("say hello", AccessMode::Supervised);
        ASSERT_TRUE(turn.finished);
        ASSERT_EQ(turn.shown<out::TextDelta>().size(), 1u);
        EXPECT_EQ(unknown.close_input(), (sp::ExitStatus{0, std::nullopt}));
    }
    {
        AppServer malformed(this->codex, project);
        ASSERT_TRUE(malformed.started());
        Turn answer;
        EXPECT_EQ(malformed.open("not-a-thread", &answer), "");
        const auto errors = errors_of(answer);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("invalid session id"), std::string::npos) << errors[0];
        EXPECT_EQ(answer.items<parsed::TurnFinished>().size(), 1u);
        EXPECT_EQ(malformed.close_input(), (sp::ExitStatus{0, std::nullopt}));
    }
}

TEST_F(CodexRealCli, CommandsAskInSupervisedAndRunUnaskedInFullAccess) {
    AppServer codex(this->codex, project);
    ASSERT_TRUE(codex.started());
    ASSERT_FALSE(codex.open().empty());
    struct Case {
        const char* name;
        std::string text;
        AccessMode mode;
        bool allow;
        std::string summary;
        bool asked;
        bool error;
        std::string output;
    };
    const std::vector<Case> cases = {
        // Writes nothing: under load Codex may run an allowed command inside its read-only sandbox.
        {"allowed", "RUN: echo hi; exit 0", AccessMode::Supervised, true, "echo hi; exit 0", true, false, "hi"},
        {"declined", "RUN: echo no > y", AccessMode::Supervised, false, "echo no > y", true, true, ""},
        {"full access", "RUN: echo kept; exit 3", AccessMode::FullAccess, true, "echo kept; exit 3", false, true,
         "kept"},
    };
    for (const auto& c : cases) {
        const Turn turn = codex.turn(c.text, c.mode, [&](const parsed::ApprovalRequest& request) {
            return input::answer_request(request.replyKey, c.allow, {});
        });
        SCOPED_TRACE(lines_of(turn));
        ASSERT_TRUE(turn.finished) << c.name;
        const auto started = turn.shown<out::ToolStarted>();
        ASSERT_FALSE(started.empty()) << c.name;
        EXPECT_EQ(started[0].tool.name, "Shell") << c.name;
        EXPECT_EQ(started[0].tool.summary, c.summary) << c.name;
        const auto finished = turn.shown<out::ToolFinished>();
        ASSERT_EQ(finished.size(), 1u) << c.name;
        EXPECT_EQ(finished[0].toolId, started[0].tool.id) << c.name;
        EXPECT_EQ(finished[0].isError, c.error) << c.name;
        EXPECT_EQ(finished[0].output.value_or(""), c.output) << c.name;
        ASSERT_EQ(turn.asked.size(), c.asked ? 1u : 0u) << c.name;
        if (c.asked) {
            const auto& asked = turn.asked[0];
            EXPECT_EQ(asked.title, "Run command");
            ASSERT_TRUE(asked.target);
            EXPECT_EQ(asked.target->kind, types::PermissionKind::Command);
            ASSERT_EQ(asked.target->items.size(), 1u);
            // The command as Codex runs it: the user's shell around the script.
            EXPECT_EQ(shown_command(asked.target->items[0]), c.summary) << asked.target->items[0];
            EXPECT_TRUE(asked.replyKey.at("id").is_number()) << asked.replyKey;
        }
    }
    EXPECT_FALSE(fs::exists(project / "y"));
    EXPECT_EQ(codex.close_input(), (sp::ExitStatus{0, std::nullopt}));
}

TEST_F(CodexRealCli, PatchesShowRelativePathsAndAskOnlyOutsideTheProject) {
    AppServer codex(this->codex, project);
    ASSERT_TRUE(codex.started());
    ASSERT_FALSE(codex.open().empty());
    // Outside the project and outside /tmp and TMPDIR, which the workspace sandbox writes unasked:
    // not under the build tree either, which may itself lie in /tmp.
    char outside_dir[] = "/var/tmp/morvellan-codex-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(outside_dir), nullptr);
    const fs::path outside = fs::path(outside_dir) / "z.txt";
    struct RemoveOutside {
        fs::path dir;
        ~RemoveOutside() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } remove_outside{outside_dir};
    const fs::path in_tmpdir = fs::path(std::getenv("TMPDIR")) / "t.txt";
    struct Case {
        const char* name;
        std::string path;
        std::string shown;
        bool asked;
        fs::path written;
    };
    const std::vector<Case> cases = {
        {"inside", "sub/y.txt", "sub/y.txt", false, project / "sub" / "y.txt"},
        {"outside", outside.string(), outside.string(), true, outside},
        {"in TMPDIR", in_tmpdir.string(), in_tmpdir.string(), false, in_tmpdir},
    };
    for (const auto& c : cases) {
        const Turn turn = codex.turn(
            "PATCH: " + c.path, AccessMode::AutoAcceptEdits,
            [](const parsed::ApprovalRequest& request) { return input::answer_request(request.replyKey, true, {}); });
        SCOPED_TRACE(lines_of(turn));
        ASSERT_TRUE(turn.finished) << c.name;
        const auto started = turn.shown<out::ToolStarted>();
        ASSERT_FALSE(started.empty()) << c.name;
        EXPECT_EQ(started.back().tool.name, "Edit") << c.name;
        EXPECT_EQ(started.back().tool.summary, c.shown) << c.name;
        const auto touched = turn.shown<out::FileTouched>();
        ASSERT_EQ(touched.size(), 1u) << c.name;
        EXPECT_EQ(touched[0].path, c.shown) << c.name;
        const auto finished = turn.shown<out::ToolFinished>();
        ASSERT_EQ(finished.size(), 1u) << c.name;
        EXPECT_FALSE(finished[0].isError) << c.name;
        ASSERT_EQ(turn.asked.size(), c.asked ? 1u : 0u) << c.name;
        if (c.asked) {
            // Codex names no path nor reason: the card shows them.
            EXPECT_EQ(turn.asked[0].title, "Edit files");
            EXPECT_EQ(turn.asked[0].detail, "Apply the proposed file changes");
            ASSERT_TRUE(turn.asked[0].target);
            EXPECT_EQ(turn.asked[0].target->kind, types::PermissionKind::Edit);
            EXPECT_TRUE(turn.asked[0].target->items.empty());
        }
        EXPECT_EQ(morvellan_test::read_file(c.written), "patched\n") << c.name;
    }
    EXPECT_EQ(codex.close_input(), (sp::ExitStatus{0, std::nullopt}));
}

TEST_F(CodexRealCli, QuestionsReachTheModelAnsweredOrRefused) {
    AppServer codex(this->codex, project);
    ASSERT_TRUE(codex.started());
    ASSERT_FALSE(codex.open().empty());
    struct Case {
        const char* name;
        bool allow;
        types::Answers answers;
        std::string model_gets;
    };
    const std::vector<Case> cases = {
        {"answered", true, {{"color", {"Red"}}}, R"({"answers":{"color":{"answers":["Red"]}}})"},
        {"refused", false, {{"color", {"Red"}}}, R"({"answers":{}})"},
    };
    for (const auto& c : cases) {
        const Turn turn = codex.turn("ASK", AccessMode::Supervised, [&](const parsed::ApprovalRequest& request) {
            return input::answer_request(request.replyKey, c.allow, c.answers);
        });
        ASSERT_TRUE(turn.finished) << c.name;
        ASSERT_EQ(turn.asked.size(), 1u) << c.name;
        const auto& asked = turn.asked[0];
        EXPECT_EQ(asked.title, "Question");
        EXPECT_EQ(asked.detail, "Which color?");
        EXPECT_FALSE(asked.target);
        EXPECT_EQ(asked.replyKey.value("question", false), true);
        ASSERT_EQ(asked.questions.size(), 1u);
        EXPECT_EQ(asked.questions[0], (types::Question{.id = "color",
                                                       .header = "Color",
                                                       .question = "Which color?",
                                                       .options = {{"Red", "Warm"}, {"Blue", "Cool"}}}));
        EXPECT_EQ(last_call_output(), c.model_gets) << c.name;
    }
    EXPECT_EQ(codex.close_input(), (sp::ExitStatus{0, std::nullopt}));
}

TEST_F(CodexRealCli, PlansStepsProposalsAndThinking) {
    AppServer codex(this->codex, project);
    ASSERT_TRUE(codex.started());
    ASSERT_FALSE(codex.open().empty());
    const Turn steps = codex.turn("PLAN", AccessMode::Supervised);
    ASSERT_TRUE(steps.finished);
    const auto plans = steps.shown<out::PlanUpdated>();
    ASSERT_EQ(plans.size(), 1u);
    using types::ToolStatus;
    EXPECT_EQ(plans[0].steps, (std::vector<types::PlanStep>{{"Read the code", ToolStatus::Done},
                                                            {"Write the fix", ToolStatus::Running},
                                                            {"Test it", ToolStatus::Pending}}));

    const Turn proposed = codex.turn("THINK PROPOSE", AccessMode::Supervised, {}, true);
    ASSERT_TRUE(proposed.finished);
    const auto thinking = proposed.shown<out::Thinking>();
    ASSERT_EQ(thinking.size(), 1u);
    EXPECT_EQ(thinking[0].text, "Weighing the options.");
    const auto plan = proposed.shown<out::PlanProposed>();
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].text, "# Fix the parser\n\n- read every line");
    // The answer is the text around the block only.
    const auto texts = proposed.shown<out::TextDelta>();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].text.find("proposed_plan"), std::string::npos) << texts[0].text;
    EXPECT_EQ(codex.close_input(), (sp::ExitStatus{0, std::nullopt}));
}

// Steering the running turn: taken, and refused with Codex's text for a turn that is not the one
// running. An interrupt is answered with nothing to show and ends the turn; the command it ran
// ends with the process.
TEST_F(CodexRealCli, SteersAreTakenOrRefusedAndAnInterruptEndsTheCommand) {
    AppServer codex(this->codex, project);
    ASSERT_TRUE(codex.started());
    const std::string thread = codex.open();
    ASSERT_FALSE(thread.empty());
    const Turn steered = codex.turn("SLOW", AccessMode::Supervised, {}, false, [&](const ParsedEvent& event) {
        std::vector<std::string> lines;
        if (const auto* started = std::get_if<parsed::AgentTurnId>(&event)) {
            lines.push_back(input::steer_turn(thread, started->id, "and one more thing", {}));
            lines.push_back(input::steer_turn(thread, "stale-turn", "too late", {}));
        }
        return lines;
    });
    ASSERT_TRUE(steered.finished);
    EXPECT_EQ(steered.items<parsed::SteerAccepted>().size(), 1u);
    const auto refused = steered.items<parsed::SteerRefused>();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].reason.find("stale-turn"), std::string::npos) << refused[0].reason;
    EXPECT_EQ(steered.items<parsed::TurnFinished>().size(), 1u);

    pid_t sleeper = 0;
    std::string turn_id;
    const std::string marker = morvellan_test::test_marker();
    const Turn interrupted =
        codex.turn("RUN: sleep 300", AccessMode::FullAccess, {}, false, [&](const ParsedEvent& event) {
            std::vector<std::string> lines;
            if (const auto* id = std::get_if<parsed::AgentTurnId>(&event)) turn_id = id->id;
            const auto* shown = std::get_if<parsed::ServerEvent>(&event);
            const auto* started = shown ? std::get_if<out::ToolStarted>(shown) : nullptr;
            if (!started || sleeper != 0) return lines;
            const auto until = std::chrono::steady_clock::now() + kHangGuard;
            while (sleeper == 0 && std::chrono::steady_clock::now() < until) {
                for (pid_t pid : morvellan_test::marked_processes(marker))
                    if (morvellan_test::command_line(pid).starts_with("sleep")) sleeper = pid;
                if (sleeper == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            lines.push_back(input::interrupt_turn(thread, turn_id));
            return lines;
        });
    ASSERT_TRUE(interrupted.finished);
    ASSERT_NE(sleeper, 0);
    bool answered = false;
    for (const auto& line : interrupted.lines)
        answered = answered || (line.value("id", json::Value()) == 13 && line.contains("result"));
    EXPECT_TRUE(answered);
    EXPECT_TRUE(errors_of(interrupted).empty());
    // Codex keeps the command running while it lives; closing its input, as the interrupted
    // turn's end does, ends both.
    EXPECT_EQ(codex.close_input(), (sp::ExitStatus{0, std::nullopt}));
    EXPECT_TRUE(morvellan_test::wait_gone(sleeper, kHangGuard));
}

TEST_F(CodexRealCli, AFailedServiceGivesOneErrorTextAndOneEnd) {
    AppServer codex(this->codex, project);
    ASSERT_TRUE(codex.started());
    ASSERT_FALSE(codex.open().empty());
    const Turn turn = codex.turn("FAIL", AccessMode::Supervised);
    ASSERT_TRUE(turn.finished);
    auto errors = errors_of(turn);
    ASSERT_FALSE(errors.empty());
    // The notification and the failed turn name the same error: one text for the chat.
    for (const auto& error : errors) EXPECT_EQ(error, errors[0]);
    EXPECT_EQ(turn.items<parsed::TurnFinished>().size(), 1u);
    EXPECT_TRUE(turn.shown<out::TextDelta>().empty());
    EXPECT_EQ(codex.close_input(), (sp::ExitStatus{0, std::nullopt}));
}

// The child's turn comes on the same output under its own thread: screened out, it neither ends
// the chat's turn nor joins its answer.
TEST_F(CodexRealCli, ASpawnedAgentIsACardAndItsOwnLinesStayOut) {
    AppServer codex(this->codex, project);
    ASSERT_TRUE(codex.started());
    ASSERT_FALSE(codex.open().empty());
    const Turn turn = codex.turn("SPAWN: Say hi from the child.", AccessMode::Supervised);
    ASSERT_TRUE(turn.finished);
    const auto started = turn.shown<out::ToolStarted>();
    ASSERT_FALSE(started.empty());
    for (const auto& call : started) {
        EXPECT_EQ(call.tool.name, "Agent");
        EXPECT_EQ(call.tool.summary, "Say hi from the child.");
        EXPECT_FALSE(call.tool.subagent);
    }
    const auto finished = turn.shown<out::ToolFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].toolId, started[0].tool.id);
    EXPECT_FALSE(finished[0].isError);
    // Codex may ask the model once more when the child's end reaches the parent, so "Done." can come
    // twice; the child's own answer never joins.
    const auto texts = turn.shown<out::TextDelta>();
    ASSERT_FALSE(texts.empty());
    std::string asked;
    for (const auto& seen : model.seen()) asked += "[" + seen.user_text + "]\n";
    for (const auto& text : texts) EXPECT_EQ(text.text, "Done.") << asked;
    EXPECT_EQ(turn.items<parsed::AgentTurnId>().size(), 1u);
    // The child asked the model too, with its task alone (and the parent once more when the child's
    // end reached it after its own answer).
    ASSERT_GE(model.wait_seen(3, kHangGuard), 3u);
    bool child_asked = false;
    for (const auto& seen : model.seen()) child_asked = child_asked || seen.user_text == "Say hi from the child.";
    EXPECT_TRUE(child_asked);
    EXPECT_EQ(codex.close_input(), (sp::ExitStatus{0, std::nullopt}));
}

std::vector<types::GoalStatus> goal_statuses(const Turn& turn) {
    std::vector<types::GoalStatus> statuses;
    for (const auto& event : turn.items<parsed::GoalEvent>())
        if (const auto* reported = std::get_if<parsed::GoalReported>(&event.change))
            statuses.push_back(reported->goal.status);
    return statuses;
}

std::string turn_status(const Turn& turn) {
    std::string status;
    for (const auto& line : turn.lines)
        if (line.value("method", "") == "turn/completed")
            status = json::lenient::text_opt(
                         json::lenient::member_or_null(json::lenient::member_or_null(line, "params"), "turn"), "status")
                         .value_or("");
    return status;
}

// Goal commands of a resumed thread through `message_requests` and the parser: the reply texts of
// the goal requests; a new objective runs a turn and, once active, Codex's own next turn, which the
// pause line and an interrupt end; "/compact" compacts the thread and ends.
TEST_F(CodexRealCli, GoalsAndCompactionRunOnTheThread) {
    const std::string stored = stored_thread();
    ASSERT_FALSE(stored.empty());
    AppServer codex(this->codex, project);
    ASSERT_TRUE(codex.started());
    ASSERT_EQ(codex.open(stored), stored);
    const auto answered = [&](const std::string& message, const std::string& reply) {
        SCOPED_TRACE(message);
        const Turn turn = codex.message(message);
        ASSERT_TRUE(turn.finished);
        const auto texts = turn.shown<out::TextDelta>();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].text, reply);
        // Answered by the thread: no Codex turn ran.
        EXPECT_TRUE(turn.items<parsed::AgentTurnId>().empty());
        EXPECT_TRUE(errors_of(turn).empty());
    };
    answered("/goal", "No goal is set.");
    answered("/goal clear", "No goal to clear.");

    // Set paused, then its turn, which the parser makes active once it started.
    const Turn set = codex.message("/goal Make it fast");
    ASSERT_TRUE(set.finished);
    EXPECT_EQ(turn_status(set), "completed");
    EXPECT_EQ(set.items<parsed::AgentTurnId>().size(), 1u);
    const auto statuses = goal_statuses(set);
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses.front(), types::GoalStatus::Paused);
    EXPECT_EQ(statuses.back(), types::GoalStatus::Active);
    bool objective_asked = false;
    for (const auto& seen : model.seen()) objective_asked = objective_asked || seen.user_text == "Make it fast";
    EXPECT_TRUE(objective_asked);

    // Codex goes on with the active goal by itself; pausing and interrupting ends that turn.
    std::string next;
    const Turn continued = codex.follow([&](const ParsedEvent& event) {
        std::vector<std::string> lines;
        if (const auto* started = std::get_if<parsed::AgentTurnId>(&event); started && next.empty()) {
            next = started->id;
            lines = {input::pause_goal(stored), input::interrupt_turn(stored, next)};
        }
        return lines;
    });
    ASSERT_TRUE(continued.finished);
    EXPECT_NE(next, set.items<parsed::AgentTurnId>()[0].id);
    EXPECT_EQ(turn_status(continued), "interrupted");
    EXPECT_TRUE(errors_of(continued).empty());
    const auto paused = goal_statuses(continued);
    ASSERT_FALSE(paused.empty());
    EXPECT_EQ(paused.back(), types::GoalStatus::Paused);
    answered("/goal", "Goal: Make it fast");

    const Turn compacted = codex.message("/compact");
    ASSERT_TRUE(compacted.finished);
    EXPECT_EQ(compacted.items<parsed::Compacting>().size(), 1u);
    EXPECT_TRUE(errors_of(compacted).empty());
    answered("/goal clear", "Goal cleared.");
    EXPECT_EQ(codex.close_input(), (sp::ExitStatus{0, std::nullopt}));
}

TEST_F(CodexRealCli, TwelveMegabytesOfOutputArriveCappedWithBadBytesReplaced) {
    AppServer codex(this->codex, project);
    ASSERT_TRUE(codex.started());
    ASSERT_FALSE(codex.open().empty());
    const Turn turn = codex.turn("RUN: printf 'bad \\377\\376 bytes\\n'; head -c 12000000 /dev/zero | tr '\\0' a",
                                 AccessMode::FullAccess);
    ASSERT_TRUE(turn.finished);
    std::optional<std::string> aggregated;
    for (const auto& line : turn.lines) {
        const json::Value& item = json::lenient::member_or_null(json::lenient::member_or_null(line, "params"), "item");
        if (line.value("method", "") == "item/completed" && item.value("type", "") == "commandExecution")
            aggregated = json::lenient::text_opt(item, "aggregatedOutput");
    }
    ASSERT_TRUE(aggregated);
    EXPECT_GT(aggregated->size(), 512u * 1024);
    EXPECT_LT(aggregated->size(), 2u * 1024 * 1024);
    EXPECT_EQ(aggregated->rfind("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n", 0), 0u) << aggregated->substr(0, 40);
    const auto finished = turn.shown<out::ToolFinished>();
    ASSERT_EQ(finished.size(), 1u);
    ASSERT_TRUE(finished[0].output);
    EXPECT_LE(finished[0].output->size(), parsed::kToolOutputLimit);
    EXPECT_EQ(finished[0].output->rfind("bad \xEF\xBF\xBD", 0), 0u);
    // Closing the input of an idle app-server ends it, and nothing it started is left.
    EXPECT_EQ(codex.close_input(), (sp::ExitStatus{0, std::nullopt}));
}

}  // namespace
}  // namespace morvellan_server::provider::codex::parse
