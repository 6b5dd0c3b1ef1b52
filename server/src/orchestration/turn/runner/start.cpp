#include "orchestration/turn/runner/start.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "logging/files/sink.h"
#include "logging/thread.h"
#include "orchestration/changes/checkpoint.h"
#include "orchestration/output/ingest/read/reader.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/end/end.h"
#include "orchestration/turn/process/log_target.h"
#include "orchestration/turn/process/stderr_tail.h"
#include "orchestration/turn/process/stdin_writer.h"
#include "orchestration/turn/process/threads.h"
#include "orchestration/turn/process/watched_pipe.h"
#include "orchestration/turn/runner/cli_version.h"
#include "orchestration/turn/runner/closing.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/runner/stop.h"
#include "orchestration/turn/runner/watchdog.h"
#include "permissions/hook/hook.h"
#include "persistence/store/changes_turn.h"
#include "provider/turn/dispatch.h"
#include "settings/settings.h"
#include "system/host/shells.h"
#include "system/process/process.h"
#include "system/scope/cgroup.h"
#include "system/scope/scope.h"
#include "system/time.h"
#include "types/agent_kind.h"
#include "utf8/utf8.h"

namespace morvellan_server::orchestration::turn::runner {
namespace {

namespace ingest = output::ingest;
namespace sp = system::process;

std::string hidden_arguments(const std::vector<std::string>& args) {
    const bool whole = logging::admits(logging::files::agents_sink().level(), logging::LogLevel::Trace);
    std::string text;
    for (const auto& arg : args) {
        if (!text.empty()) text += ' ';
        if (whole || arg.starts_with("-"))
            text += arg;
        else
            text += "<" + std::to_string(utf8::char_count(arg)) + " chars>";
    }
    return text;
}

Result<std::filesystem::path> working_folder(const TurnServices& server, const types::Thread& chat,
                                             const settings::Settings& settings) {
    if (chat.projectId) {
        const types::Project project = MV_TRY_WITH(settings::find_project(settings, *chat.projectId),
                                                   [](const Error&) { return fail(std::string(kProjectNotFound)); });
        std::error_code ec;
        if (!std::filesystem::is_directory(project.path, ec))
            return fail("The " + project.name + " project's folder, " + project.path + ", no longer exists");
        return std::filesystem::path(project.path);
    }
    std::filesystem::path folder = server.chats_dir / chat.id;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    // The chat's own folder holds what the agent writes: no one else reads it.
    ::chmod(folder.c_str(), 0700);
    return folder;
}

Status start(const TurnServices& server, TurnRequest request, bool rerun, std::optional<StartClaim> held = {}) {
    // Held to the end of the start.
    if (!held) held.emplace(MV_TRY(claim_start(server.turns, request.chat_id)));
    // Two agent processes never work on one chat's session at once. A kind whose last first line
    // opens its session starts while the chat's last process closes, and gets that line once it is
    // gone; the project is read for the turn only then too, so it holds what that process left.
    ClosingWait closing(server.turns, request.chat_id);
    const std::optional<types::AgentKind> closing_kind = closing.kind();
    const bool may_overlap = closing_kind && provider::turn::traits(*closing_kind)->session_opens_last;
    if (!may_overlap) closing.wait();
    retire_agent(server.turns, request.chat_id);
    std::optional<types::Thread> chat = server.store.find_thread(request.chat_id);
    if (!chat) return fail(std::string(kChatNotFound));

    std::optional<std::string> transcript;
    if (chat->contextPending) {
        std::size_t before = chat->messages.size();
        for (std::size_t i = chat->messages.size(); i-- > 0;)
            if (chat->messages[i].role == types::Role::User) {
                before = i;
                break;
            }
        transcript = conversation_transcript(chat->messages, before);
    }
    const settings::Settings settings = server.store.read_settings();
    const std::filesystem::path cwd = MV_TRY(working_folder(server, *chat, settings));
    const types::AgentKind kind = chat->agent;
    const std::uint64_t compact_window =
        chat->compactWindow ? *chat->compactWindow : settings::compact_window(settings.tokens, kind);
    std::optional<std::string> checkpoint_key;
    if (chat->projectId)
        for (std::size_t i = chat->messages.size(); i-- > 0;)
            if (chat->messages[i].role == types::Role::User) {
                checkpoint_key = chat->messages[i].id;
                break;
            }

    const agents::chat::Services role_step{server.store, server.events, server.custom_agents};
    LaunchInput input = prepare_prompt(server.custom_agents, *chat, settings, request, cwd.string(), compact_window,
                                       transcript, &role_step);
    const std::vector<std::string> first = provider::turn::first_input(kind, input);
    const bool overlaps = may_overlap && closing_kind == kind && !transcript && !first.empty();
    if (!overlaps) closing.wait();

    auto read_project = [&] {
        auto baseline = changes::project_changes(cwd);
        auto tracker = std::make_unique<changes::ChangeTracker>(baseline ? std::move(*baseline)
                                                                         : std::vector<changes::FileChange>{});
        end::run_turn_hooks(server.store, end::HookEvent::UserPromptSubmit, request.chat_id, cwd, kind, std::nullopt);
        if (checkpoint_key) changes::checkpoint::take_checkpoint(cwd, request.chat_id, *checkpoint_key);
        return tracker;
    };
    std::unique_ptr<changes::ChangeTracker> tracker;
    if (!overlaps) tracker = read_project();

    std::vector<std::string> args = MV_TRY(provider::turn::launch_args(kind, input));
    std::vector<std::string> more = MV_TRY(provider::turn::more_args(kind, input, settings));
    args.insert(args.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    const provider::turn::EnvPairs launch_env = MV_TRY(provider::turn::launch_env(kind, input));
    sp::Command command = MV_TRY(provider::turn::program(kind));
    system::scope::WrappedCommand wrapped = system::scope::wrap_in_scope(std::move(command), "agent", "5s");
    sp::Command& run = wrapped.command;
    if (auto shell = system::host::default_shell()) run.set_env("SHELL", *shell);
    const auto traits = provider::turn::traits(kind);
    if (traits->extra_env)
        for (const auto& [name, value] : traits->extra_env(input)) run.set_env(name, value);
    for (const auto& arg : args) run.arg(arg);
    for (const auto& [name, value] : launch_env) run.set_env(name, value);
    const permissions::hook::EnvPairs hook_env = permissions::hook::hook_env(kind, request.chat_id, cwd.string());
    for (const auto& [name, value] : hook_env) run.set_env(name, value);
    run.cwd = cwd;
    if (first.empty())
        run.stdin_stream = sp::NullStream{};
    else
        run.stdin_stream = sp::PipeStream{};
    run.stdout_stream = sp::PipeStream{};
    run.stderr_stream = sp::PipeStream{};

    auto spawned = system::scope::spawn_supervised(run);
    if (!spawned) return fail("Failed to start agent: " + spawned.error());
    sp::Child child = std::move(*spawned);
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const logging::files::LogContext log_context{request.chat_id, std::nullopt, pid, kind};

    auto& agents_log = logging::files::agents_sink();
    if (logging::admits(agents_log.level(), logging::LogLevel::Info)) {
        // Arguments carry the prompt and its secrets: the table's redaction, at trace too.
        std::vector<std::string> shown = args;
        for (auto& arg : shown)
            if (auto redacted = provider::turn::redact_line(kind, arg)) arg = *redacted;
        agents_log.log(logging::LogLevel::Info, "start", log_context,
                       logging::files::text_body(run.program + " in " + cwd.string() + ": " + hidden_arguments(shown) +
                                                 " " + (chat->sessionId ? "(resumed)" : "")));
        for (const auto& [name, value] : hook_env)
            agents_log.log(logging::LogLevel::Info, "start", log_context,
                           logging::files::text_body(name + "=" + permissions::hook::redacted_env(value)));
        if (!traits->built_in) log_cli_version_once(kind);
    }

    if (!child.stdout_pipe().valid() || !child.stderr_pipe().valid()) {
        child.stdout_pipe().reset();
        child.stderr_pipe().reset();
        child.kill_tree(SIGKILL);
        (void)child.wait();
        return fail(std::string(kOutputUnavailable));
    }
    if (transcript) {
        if (Status cleared =
                server.store.update_thread(request.chat_id, persistence::store::changes::clear_context_pending());
            !cleared) {
            child.kill_tree(SIGKILL);
            (void)child.wait();
            return cleared;
        }
    }

    ingest::read::StderrCollector collector;
    collector.thread = logging::spawn_joinable(
        "agent-stderr", process::kLogTarget,
        [tail = collector.tail, tree = child.tree(), pipe = std::make_shared<sp::Fd>(std::move(child.stderr_pipe())),
         log_context] { *tail = process::collect_stderr(process::WatchedPipe(std::move(*pipe), tree), log_context); });

    types::Message reply = new_reply();
    auto agent = std::make_shared<AgentSession>(
        SessionStart{request.chat_id, cwd, kind, wrapped.unit, pid, child.tree(), request, std::move(input), rerun},
        SessionServices{
            server.store, server.events, server.turns, server.usage,
            [server](TurnRequest next, bool next_rerun) { return start(server, std::move(next), next_rerun); },
            server.upward});
    agent->open_input(process::open_stdin_slot(std::move(child.stdin_pipe()), request.chat_id, pid, kind));
    if (overlaps) {
        for (std::size_t i = 0; i + 1 < first.size(); ++i) agent->send_line(first[i]);
        closing.wait();
        // Read before the session line: the reader sends the turn's own line as soon as the
        // session opens, and the baseline, the prompt hook and the checkpoint come before it.
        agent->set_tracker(read_project());
        agent->send_line(first.back());
    } else {
        agent->set_tracker(std::move(tracker));
        for (const auto& line : first) agent->send_line(line);
    }

    WatchdogContext watchdog{agent, [store = &server.store](std::string_view id) { return store->find_thread(id); },
                             system::time::now_ms};
    server.turns.add(agent);
    if (take_stop_request(server.turns, request.chat_id)) stop_turn(server.turns, request.chat_id);

    {
        output::stream::EventTargets targets{server.store, server.events};
        output::stream::TurnContext turn{targets, request.chat_id, reply.id, agent->shared_changes()};
        output::stream::emit_turn_event(turn, events::MessageStarted{reply});
        if (traits->goal_rule == provider::turn::GoalRule::Session && chat->sessionId)
            if (auto again = server.store.find_thread(request.chat_id);
                again && again->goal && again->goal->status == types::GoalStatus::Paused)
                output::stream::emit_turn_event(turn, events::GoalUpdated{again->goal});
    }
    start_idle_watchdog(std::move(watchdog));
    sp::TreeHandle leader = child.tree();
    process::spawn_detached(
        "agent-output", [agent = std::move(agent), reply_id = reply.id, session_id = chat->sessionId,
                         leader = std::move(leader), out = std::make_shared<sp::Fd>(std::move(child.stdout_pipe())),
                         collector = std::make_shared<ingest::read::StderrCollector>(std::move(collector))]() mutable {
            ingest::read::read_agent_output(std::move(agent), std::move(reply_id), std::move(session_id),
                                            process::WatchedPipe(std::move(*out), std::move(leader)),
                                            std::move(*collector));
        });
    return {};
}

}  // namespace

Status start_turn(const TurnServices& services, TurnRequest request) {
    return start(services, std::move(request), false);
}
Status start_turn(const TurnServices& services, TurnRequest request, StartClaim claim) {
    return start(services, std::move(request), false, std::move(claim));
}
Status start_rerun(const TurnServices& services, TurnRequest request) {
    return start(services, std::move(request), true);
}

}  // namespace morvellan_server::orchestration::turn::runner
