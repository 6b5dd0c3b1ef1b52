// The backend's one long-lived object: the chat, project, turn, terminal and settings operations
// work on it, and everything the interface learns while it happens leaves it through its event
// sink. One is built per process; it is shared by reference count, and the relay handlers hold it
// only weakly.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/registry.h"
#include "events/event_sink.h"
#include "folders.h"
#include "orchestration/approvals/approvals.h"
#include "orchestration/approvals/secrets.h"
#include "orchestration/messages/send/send.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "orchestration/turn/upward.h"
#include "persistence/store/store.h"
#include "result.h"
#include "secrets/sweep.h"
#include "settings/groups.h"
#include "settings/settings.h"
#include "terminal/session/session.h"
#include "types/project.h"
#include "types/thread.h"
#include "usage/cache.h"
#include "watch/hand_over.h"

namespace morvellan_server {

class Server;

using orchestration::turn::runner::Locked;

// The desktop command that watches a project fills it; dropping it ends the watch.
struct ProjectWatch {
    std::string project_id;
    std::shared_ptr<void> watcher;
};

// The skills folder's watcher with the thread that serves it; dropping it ends the watch.
struct SkillsWatch {
    std::shared_ptr<void> watcher;
};

// What Server::create calls besides the store, in its order; each defaults to its owner's
// operation. Tests wrap them to watch the order.
struct ServerStartUp {
    using Folder = std::filesystem::path;
    std::function<bool(Folders)> set_folders;
    std::function<void(const Folder&)> set_provider_files_folder;
    std::function<void(const Folder&)> start_mcp;
    std::function<void(const Folder&)> init_skill_folders;
    std::function<void(const Folder&)> set_plugins_base;
    std::function<std::shared_ptr<agents::AgentRegistry>(const Folder&)> watch_agents_folder;
    // Runs a body on a thread of its own, started and forgotten.
    std::function<void(const char* name, std::function<void()> body)> spawn;
    std::function<void()> probe_scopes;
    std::function<void()> capture_login_env;
    std::function<void(const std::filesystem::path& cache)> sweep_terminals;
    std::function<secrets::SecretSweep(const Folder& data)> spawn_secret_sweep;
    std::function<Folder(const Folder& logs)> open_log_session;
    std::function<Result<std::unique_ptr<persistence::store::Store>>(Folder data)> open_store;
    std::function<Status(const Folder& launch)> start_file_logs;
    std::function<void(const settings::LoggingSettings&)> set_log_levels;
    std::function<void(const Folder& launch)> spawn_system_json_writer;
    std::function<void(const std::shared_ptr<Server>&)> register_relay_handlers;

    // The real operations.
    static ServerStartUp standard();
};

class Server : public std::enable_shared_from_this<Server> {
public:
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Builds the one server: the process-wide cells, the background services, the store, the logs
    // and the start-up recovery, in that order. On failure the cause's own text (the store's text
    // when the database cannot be opened) and `events` is dropped.
    static Result<std::shared_ptr<Server>> create(Folders folders, std::filesystem::path app_data_dir,
                                                  events::EventSink events);
    static Result<std::shared_ptr<Server>> create(Folders folders, std::filesystem::path app_data_dir,
                                                  events::EventSink events, const ServerStartUp& start_up);

    // Settles what the last launch left running, chat by chat in store order: ended goals are
    // dismissed, dismissed goals removed, active goals paused, streaming replies made errors and
    // running checks notRun. A chat needing nothing is not written. The first error ends it.
    static Status recover_after_restart(persistence::store::Store& store);

    // The one road by which a whole new settings record becomes current (settings/save.h).
    Status save_settings(settings::Settings settings);

    // The user's answer to an approval card (approvals::apply_answer, not by rule).
    Status respond_approval(std::string_view chat_id, std::string_view approval_id, bool allow, types::Answers answers,
                            std::optional<settings::RuleRef> rule);
    // Clears the chat's goal at the person's request (orchestration/goal/stop.h): dismissed so
    // that the agent's later reports of it are ignored, and cleared in the agent's session too.
    // No chat or no goal: success, nothing done. A running turn: kGoalStopWhileRunning, nothing
    // changed. Otherwise the store's error, or the error of sending the clearing message.
    Status clear_goal(std::string_view chat_id);
    // Stops the command job or the Claude Code subagent that the chat's tool call started
    // (orchestration/tasks/subagents.h), or says why it cannot.
    Status stop_subagent(std::string_view chat_id, std::string_view tool_id);
    // The custom agents (agents/listing.h): the global ones merged with those of the
    // project of that id, or the global ones alone without an id or for an unknown project.
    std::vector<agents::CustomAgent> list_agents(const std::optional<std::string>& project_id);

    // The chat's checkpoints (orchestration/changes/restore.h): its project's folder (none
    // without a chat, a project id or a known project), the message ids with a checkpoint ref
    // (none without a project), a checkpoint for a message handed to a live agent, and the chat
    // rolled back to before a message: the working files as the message's checkpoint has them, the
    // message and all after it gone with their refs, the agent session and goal cleared.
    std::optional<std::filesystem::path> project_root_of_chat(std::string_view chat_id);
    std::vector<std::string> checkpoints(std::string_view chat_id);
    void take_turn_checkpoint(std::string_view chat_id, std::string_view message_id);
    Result<types::Thread> restore_checkpoint(std::string_view chat_id, std::string_view message_id);

    // What the approvals work on: this server's parts, by reference.
    orchestration::approvals::ApprovalServices approval_services();

    // The user's answer for a waiting secret request: the secret (none declines) is saved to its
    // own file and the path handed to the request.
    Status answer_secret(std::string_view chat_id, std::string_view approval_id, std::optional<std::string> secret);

    // Adopts the CLI's MCP server of that identity into the application's list, as read with the
    // projects given (provider::mcp::clis::enable_cli_server).
    Status enable_cli_mcp_server(std::string_view key, const std::vector<types::Project>& projects);
    // Probes the CLI's MCP server of that identity again (provider::mcp::clis::refresh_cli_server).
    void refresh_cli_mcp_server(std::string_view key, const std::vector<types::Project>& projects);

    // Empties the skills watch slot under its lock, stopping the watcher it held (nothing when empty).
    void unwatch_skills();

    // What starting a turn works with: this server's parts, by reference, and its upward calls.
    orchestration::turn::runner::TurnServices turn_services();
    // What sending a message works with: the same, and the store and sink held weakly for the
    // title job.
    orchestration::messages::send::MessageServices message_services();
    // What handing a project's changes to its running turns works with: this server's parts.
    watch::HandOverServices hand_over_services();

    // Runs the reply's check command on a thread of its own and answers at once; "The checks are
    // still running for this reply." while a run of that reply goes on (checks/after_turn).
    Status run_checks(std::string_view chat_id, std::string_view message_id);

    const std::filesystem::path chats_dir;
    const std::filesystem::path pasted_dir;
    const std::filesystem::path backgrounds_dir;
    const std::filesystem::path installers_dir;
    const events::EventSink events;
    const std::shared_ptr<agents::AgentRegistry> custom_agents;
    terminal::session::Terminals terminals;
    // Set for the server's whole life.
    const std::unique_ptr<persistence::store::Store> store;
    Locked<usage::cache::UsageCache> usage;
    orchestration::turn::runner::TurnRegistry turns;
    // What the turn code asks of the layer above it; installed before the first turn starts.
    std::shared_ptr<orchestration::turn::Upward> upward = std::make_shared<orchestration::turn::NoUpward>();
    Locked<std::optional<ProjectWatch>> project_watch;
    Locked<std::optional<SkillsWatch>> skills_watch;
    // The agents' secret requests that wait for the user.
    orchestration::approvals::secrets::SecretWaiters waiting_secrets;
    // How long those requests look away between their checks; tests shorten it.
    orchestration::approvals::secrets::SecretWaits secret_waits;

private:
    Server(const std::filesystem::path& app_data_dir, events::EventSink events,
           std::shared_ptr<agents::AgentRegistry> custom_agents, std::unique_ptr<persistence::store::Store> store,
           secrets::SecretSweep secret_sweep);

    // Keeps the hourly sweep for the server's life; it ends with the server.
    secrets::SecretSweep secret_sweep_;
};

}  // namespace morvellan_server
