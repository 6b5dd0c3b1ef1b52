#include "server.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/listing.h"
#include "agents/watch.h"
#include "checks/after_turn/after_turn.h"
#include "logging/files/launch_folder.h"
#include "logging/files/sink.h"
#include "logging/log.h"
#include "logging/system/system.h"
#include "logging/thread.h"
#include "logging/thread_log/thread_log.h"
#include "orchestration/approvals/approvals.h"
#include "orchestration/approvals/hooks.h"
#include "orchestration/approvals/secrets.h"
#include "orchestration/changes/restore.h"
#include "orchestration/goal/state.h"
#include "orchestration/goal/stop.h"
#include "orchestration/messages/queued/queued.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/output/stream.h"
#include "orchestration/tasks/subagents.h"
#include "permissions/decide.h"
#include "persistence/store/recovery_change.h"
#include "plugins/plugins.h"
#include "provider/api/config/folder.h"
#include "provider/mcp/clis/listing.h"
#include "provider/mcp/pool/pool.h"
#include "provider/mcp/relay/handlers.h"
#include "scheduled/stored.h"
#include "settings/save.h"
#include "skills/skills.h"
#include "system/host/login_env.h"
#include "system/scope/scope.h"
#include "terminal/range/range.h"
#include "types/goal.h"
#include "types/message.h"
#include "types/thread.h"

namespace morvellan_server {
namespace {

constexpr std::string_view kLogTarget = "morvellan_server";

namespace fs = std::filesystem;
using persistence::store::Store;

Status start_all_file_logs(const fs::path& launch) {
    MV_TRY(logging::files::agents_sink().start(launch));
    MV_TRY(logging::files::window_sink().start(launch));
    MV_TRY(logging::files::imports_sink().start(launch));
    return logging::thread_log::start(launch);
}

// Whether an everywhere rule refuses the pool server's tool: every chat would refuse the call, so
// the relay refuses it on a connection that names no chat.
bool refused_everywhere(const settings::PermissionSettings& all, std::string_view server, std::string_view tool) {
    settings::PermissionSettings refusing;
    for (const settings::PermissionRule& rule : all.everywhere.rules) {
        if (rule.kind == settings::PermissionKind::Mcp && rule.effect == settings::Effect::Deny)
            refusing.everywhere.rules.push_back(rule);
    }
    if (refusing.everywhere.rules.empty()) return false;
    const permissions::PermissionCall call{{std::string(server) + "/" + std::string(tool)},
                                           settings::PermissionKind::Mcp};
    const permissions::RuleVerdict verdict = permissions::decide(refusing, std::nullopt, "", call, {});
    const auto* answer = std::get_if<permissions::RuleAnswer>(&verdict);
    return answer != nullptr && !answer->allow;
}

void register_handlers(const std::shared_ptr<Server>& server) {
    namespace relay = provider::mcp::relay;
    const std::weak_ptr<Server> weak = server;
    relay::register_call_check([weak](std::string_view pool_server, std::string_view tool) {
        const std::shared_ptr<Server> live = weak.lock();
        return live && refused_everywhere(live->store->read_settings().permissions, pool_server, tool);
    });
    relay::register_hook_request_handler(
        [weak](const json::Value& hook, const relay::CancelCheck& cancelled) -> json::Value {
            const std::shared_ptr<Server> live = weak.lock();
            if (!live) return orchestration::approvals::hooks::deny_reply(relay::kClosing);
            auto services = live->approval_services();
            return orchestration::approvals::hooks::handle_hook_request(services, hook, cancelled);
        });
    relay::register_secret_request_handler([weak](std::string_view chat, std::string_view tool,
                                                  const json::Value& arguments,
                                                  const relay::CancelCheck& cancelled) -> relay::ToolOutput {
        const std::shared_ptr<Server> live = weak.lock();
        if (!live) return {true, std::string(relay::kClosing)};
        if (tool != "request_secret") return {true, "Morvellan has no tool " + std::string(tool)};
        namespace secrets = orchestration::approvals::secrets;
        const secrets::SecretServices services{live->turns, *live->store, live->events, live->waiting_secrets,
                                               live->secret_waits};
        Result<std::string> result = secrets::request_secret(services, chat, arguments, cancelled);
        if (!result) return {true, result.error()};
        return {false, std::move(*result)};
    });
}

// The messages layer's side of the turn code's upward calls. Holds the server weakly, since the
// server holds it; each call holds the server by reference count while it runs.
class PersonMessages final : public orchestration::turn::Upward {
public:
    explicit PersonMessages(std::weak_ptr<Server> server) : server_(std::move(server)) {}

    Status send_as_person(std::string_view chat_id, std::string text) override {
        const std::shared_ptr<Server> server = server_.lock();
        if (!server) return fail(std::string(orchestration::turn::kMessagesUnavailable));
        MV_TRY(orchestration::messages::send::send_message(server->message_services(), std::string(chat_id),
                                                           std::move(text), {}, false));
        return {};
    }

    void release_queued(std::string chat_id) override {
        if (const std::shared_ptr<Server> server = server_.lock())
            orchestration::messages::queued::send_queued_messages(server->turn_services(), std::move(chat_id));
    }

private:
    std::weak_ptr<Server> server_;
};

bool needs_repair(const types::Thread& chat) {
    for (const types::Message& message : chat.messages) {
        if (message.status == types::MessageStatus::Streaming) return true;
        if (message.checks && message.checks->status == types::CheckStatus::Running) return true;
    }
    return false;
}

}  // namespace

ServerStartUp ServerStartUp::standard() {
    ServerStartUp s;
    s.set_folders = [](Folders value) { return morvellan_server::set_folders(std::move(value)); };
    s.set_provider_files_folder = [](const Folder& config) { provider::api::config::set_config_folder(config); };
    s.start_mcp = [](const Folder& config) { provider::mcp::pool::start(config); };
    s.init_skill_folders = [](const Folder& config) { skills::init_skill_folders(config); };
    s.set_plugins_base = [](const Folder& config) { plugins::set_plugins_base(config); };
    s.watch_agents_folder = [](const Folder& config) { return agents::watch_agents_folder(config); };
    s.spawn = [](const char* name, std::function<void()> body) {
        logging::spawn_detached(name, kLogTarget, std::move(body));
    };
    s.probe_scopes = [] { system::scope::scopes_available(); };
    s.capture_login_env = [] { system::host::login_env(); };
    s.sweep_terminals = [](const fs::path& cache) { terminal::range::sweep_stale_sessions(cache); };
    s.spawn_secret_sweep = [](const Folder& data) { return secrets::spawn_expired_secret_sweep(data); };
    s.open_log_session = [](const Folder& logs) { return logging::files::open_session(logs); };
    s.open_store = [](Folder data) { return persistence::store::open_store(std::move(data)); };
    s.start_file_logs = start_all_file_logs;
    s.set_log_levels = settings::apply_log_levels;
    s.spawn_system_json_writer = [](const Folder& launch) { logging::system::spawn_system_json_writer(launch); };
    s.register_relay_handlers = register_handlers;
    return s;
}

Server::Server(const fs::path& app_data_dir, events::EventSink events_sink,
               std::shared_ptr<agents::AgentRegistry> agents, std::unique_ptr<Store> opened,
               secrets::SecretSweep secret_sweep)
    : chats_dir(app_data_dir / "chats"),
      pasted_dir(app_data_dir / "pasted"),
      backgrounds_dir(app_data_dir / "backgrounds"),
      installers_dir(app_data_dir / "installers"),
      events(std::move(events_sink)),
      custom_agents(std::move(agents)),
      store(std::move(opened)),
      secret_sweep_(std::move(secret_sweep)) {}

Result<std::shared_ptr<Server>> Server::create(Folders folders, fs::path app_data_dir, events::EventSink events) {
    return create(std::move(folders), std::move(app_data_dir), std::move(events), ServerStartUp::standard());
}

Result<std::shared_ptr<Server>> Server::create(Folders folders, fs::path app_data_dir, events::EventSink events,
                                               const ServerStartUp& s) {
    s.set_folders(folders);
    const fs::path& config = folders.config;
    s.set_provider_files_folder(config);
    s.start_mcp(config);
    s.init_skill_folders(config);
    s.set_plugins_base(config);
    std::shared_ptr<agents::AgentRegistry> agents = s.watch_agents_folder(config);
    s.spawn("warm-scopes", s.probe_scopes);
    s.spawn("warm-login-env", s.capture_login_env);
    s.spawn("terminal-sweep", [sweep = s.sweep_terminals, cache = folders.cache] { sweep(cache); });
    secrets::SecretSweep secret_sweep = s.spawn_secret_sweep(folders.data);
    const fs::path launch = s.open_log_session(folders.logs);
    std::unique_ptr<Store> store = MV_TRY(s.open_store(std::move(folders.data)));
    const settings::LoggingSettings levels = store->read_settings().logging;
    MV_TRY(s.start_file_logs(launch));
    s.set_log_levels(levels);
    s.spawn_system_json_writer(launch);
    MV_TRY(recover_after_restart(*store));
    auto server = std::shared_ptr<Server>(
        new Server(app_data_dir, std::move(events), std::move(agents), std::move(store), std::move(secret_sweep)));
    // Before the first turn can start.
    server->upward = std::make_shared<PersonMessages>(server);
    s.register_relay_handlers(server);
    return server;
}

Status Server::recover_after_restart(Store& store) {
    using orchestration::goal::state::goal_signature;
    for (const types::Thread& chat : store.snapshot_threads()) {
        bool dismissed = false;
        bool needs_update = false;
        if (chat.goal) {
            const types::GoalStatus status = chat.goal->status;
            if (status == types::GoalStatus::Blocked || status == types::GoalStatus::Complete) {
                MV_TRY(store.dismiss_goal(chat.id, goal_signature(*chat.goal)));
            } else {
                dismissed = orchestration::goal::state::is_goal_dismissed(store, chat.id, *chat.goal);
                needs_update = dismissed || status == types::GoalStatus::Active;
            }
        }
        if (needs_update || needs_repair(chat)) {
            MV_TRY(store.update_thread(chat.id, persistence::store::changes::recover_after_restart(dismissed)));
        }
    }
    // A record that stays "starting" only misleads; the application still opens without it.
    if (Status marked = scheduled::stored::fail_unfinished_runs(store); !marked)
        logging::warn(kLogTarget, "scheduled runs cut short could not be marked failed: " + marked.error());
    return {};
}

Status Server::answer_secret(std::string_view chat_id, std::string_view approval_id,
                             std::optional<std::string> secret) {
    return orchestration::approvals::secrets::answer_secret(waiting_secrets, folders().data, chat_id, approval_id,
                                                            std::move(secret));
}

Status Server::save_settings(settings::Settings settings) {
    return settings::save_settings(*store, turns, std::move(settings), events, upward);
}

Status Server::enable_cli_mcp_server(std::string_view key, const std::vector<types::Project>& projects) {
    return provider::mcp::clis::enable_cli_server(key, projects);
}

std::vector<agents::CustomAgent> Server::list_agents(const std::optional<std::string>& project_id) {
    return agents::list_agents(store->read_settings(), *custom_agents, project_id);
}

Status Server::stop_subagent(std::string_view chat_id, std::string_view tool_id) {
    return orchestration::tasks::subagents::stop_background_task(turns, chat_id, tool_id);
}

Status Server::run_checks(std::string_view chat_id, std::string_view message_id) {
    return checks::after_turn::run_checks({shared_from_this(), *store,
                                           orchestration::output::stream::recorder({*store, events}),
                                           std::string(chat_id), std::string(message_id), true});
}

Status Server::clear_goal(std::string_view chat_id) {
    return orchestration::goal::stop::clear_goal({*store, events, turns, upward}, chat_id);
}

std::optional<std::filesystem::path> Server::project_root_of_chat(std::string_view chat_id) {
    return orchestration::changes::restore::project_root_of_chat(*store, chat_id);
}

std::vector<std::string> Server::checkpoints(std::string_view chat_id) {
    return orchestration::changes::restore::checkpoints(*store, chat_id);
}

void Server::take_turn_checkpoint(std::string_view chat_id, std::string_view message_id) {
    orchestration::changes::restore::take_turn_checkpoint(*store, chat_id, message_id);
}

Result<types::Thread> Server::restore_checkpoint(std::string_view chat_id, std::string_view message_id) {
    return orchestration::changes::restore::restore_checkpoint({*store, turns}, chat_id, message_id);
}

void Server::unwatch_skills() {
    std::lock_guard guard(skills_watch.lock);
    skills_watch.value.reset();
}

void Server::refresh_cli_mcp_server(std::string_view key, const std::vector<types::Project>& projects) {
    provider::mcp::clis::refresh_cli_server(key, projects);
}

orchestration::approvals::ApprovalServices Server::approval_services() { return {turns, *store, events, upward}; }

Status Server::respond_approval(std::string_view chat_id, std::string_view approval_id, bool allow,
                                types::Answers answers, std::optional<settings::RuleRef> rule) {
    auto services = approval_services();
    return orchestration::approvals::apply_answer(
        services, chat_id,
        orchestration::approvals::ApprovalAnswer{std::move(rule), std::string(approval_id), std::move(answers), allow},
        false);
}

orchestration::turn::runner::TurnServices Server::turn_services() {
    return {*store, events, turns, usage, chats_dir, *custom_agents, upward};
}

orchestration::messages::send::MessageServices Server::message_services() {
    // Both share the server's count, so they expire with it.
    const std::shared_ptr<Server> self = weak_from_this().lock();
    return {turn_services(), std::shared_ptr<Store>(self, store.get()),
            std::shared_ptr<const events::EventSink>(self, &events)};
}

watch::HandOverServices Server::hand_over_services() { return {turns, {*store, events}}; }

}  // namespace morvellan_server
