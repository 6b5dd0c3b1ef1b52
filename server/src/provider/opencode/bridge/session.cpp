// The helper mode and one turn's session: the private server, the set-up calls and the main loop.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <utility>

#include "json/lenient.h"
#include "logging/thread.h"
#include "provider/opencode/bridge.h"
#include "system/channel/one_answer.h"
#include "system/host/command.h"
#include "system/http/http.h"
#include "system/scope/cgroup.h"
#include "system/uuid.h"
#include "system/write_all.h"
#include "utf8/space.h"

namespace morvellan_server::provider::opencode::bridge {

namespace lenient = json::lenient;
namespace process = system::process;

namespace {

constexpr std::string_view kListening = "server listening on";
constexpr auto kStartLimit = std::chrono::seconds(30);

void diagnostic(std::string_view text) {
    (void)system::write_all(STDERR_FILENO, "opencode bridge: " + std::string(text) + "\n");
}

std::string make_password() {
    std::string password;
    for (int i = 0; i < 2; ++i) {
        for (const char c : system::new_uuid())
            if (c != '-') password += c;
    }
    return password;
}

// The running server: ended as a whole tree on every way out.
class ServerProcess {
public:
    explicit ServerProcess(process::Child child) : child_(std::move(child)) {}
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() {
        child_.kill_tree(SIGKILL);
        (void)child_.wait_for(std::chrono::seconds(10));
    }
    process::Child& child() { return child_; }

private:
    process::Child child_;
};

// Without the password the server must refuse, else anyone on this machine could drive it.
Status check_password_asked(const std::string& base) {
    system::http::Client client;
    system::http::Request request{.url = base + "/api/health"};
    request.whole_limit = std::chrono::seconds(30);
    auto answer = client.fetch(std::move(request));
    if (!answer) return fail("OpenCode request /api/health failed: " + answer.error());
    if (answer->status != 401) return fail("OpenCode's server does not ask for its password");
    return {};
}

std::string session_path(const std::string& session, std::string_view rest = "") {
    return "/api/session/" + path_segment(session) + std::string(rest);
}

std::vector<std::string> string_elements(const json::Value& line, std::string_view name) {
    std::vector<std::string> out;
    const json::Value* files = lenient::member(line, name);
    if (!files || !files->is_array()) return out;
    for (const json::Value& file : *files)
        if (file.is_string()) out.push_back(file.get<std::string>());
    return out;
}

json::Value member_value(const json::Value& line, std::string_view name) {
    const json::Value* m = lenient::member(line, name);
    return m ? *m : json::Value();
}

class MainLoop {
public:
    MainLoop(OpenCodeClient& client, std::string session) : client_(client), session_(std::move(session)) {}

    // Success when the turn is over; an error when the stream closed.
    Status run(Channel& channel) {
        BridgeMessage message;
        while (channel.receive(message)) {
            if (auto* input = std::get_if<Input>(&message)) {
                handle_input(input->line);
            } else if (auto* delivered = std::get_if<InboxDelivered>(&message)) {
                if (pending_steers_.erase(delivered->id) > 0) {
                    emit({{"type", "bridge.steered"}});
                    execution_ended_ = false;
                }
            } else if (std::holds_alternative<ExecutionEnded>(message)) {
                execution_ended_ = true;
                if (pending_steers_.empty() && !compacting_) return {};
            } else if (auto* compaction = std::get_if<Compaction>(&message)) {
                compacting_ = compaction->running;
                if (!compacting_ && execution_ended_ && pending_steers_.empty()) return {};
            } else if (std::holds_alternative<StreamClosed>(message)) {
                return fail("OpenCode's event stream closed");
            }
        }
        return {};
    }

private:
    void handle_input(std::string_view text) {
        auto line = json::parse(text);
        if (!line) return;
        const std::string* type = lenient::text(*line, "type");
        if (!type) return;
        const std::string rid = lenient::text_or(*line, "requestID", "");
        Result<json::Value> outcome = json::Value();
        if (*type == "steer") {
            auto answer =
                client_.post(session_path(session_, "/prompt"),
                             prompt_body(lenient::text_or(*line, "text", ""), string_elements(*line, "files")));
            if (!answer) {
                emit({{"type", "bridge.steer_rejected"}, {"message", answer.error()}});
                return;
            }
            if (const std::string* id = lenient::text(lenient::member_or_null(*answer, "data"), "id"))
                pending_steers_.insert(*id);
            return;
        }
        if (*type == "form") {
            outcome = client_.post(session_path(session_, "/form/" + path_segment(rid) + "/reply"),
                                   {{"answer", member_value(*line, "answer")}});
        } else if (*type == "form_cancel") {
            outcome = client_.del(session_path(session_, "/form/" + path_segment(rid)));
        } else if (*type == "question") {
            outcome = client_.post(session_path(session_, "/question/" + path_segment(rid) + "/reply"),
                                   {{"answers", member_value(*line, "answers")}});
        } else if (*type == "question_reject") {
            outcome = client_.post(session_path(session_, "/question/" + path_segment(rid) + "/reject"),
                                   json::Value::object());
        } else if (*type == "permission") {
            outcome = client_.post(session_path(session_, "/permission/" + path_segment(rid) + "/reply"),
                                   {{"decision", member_value(*line, "decision")}});
        } else if (*type == "interrupt") {
            outcome = client_.post(session_path(session_, "/interrupt"), json::Value::object());
        } else {
            return;
        }
        if (!outcome) diagnostic(outcome.error());
    }

    OpenCodeClient& client_;
    std::string session_;
    std::set<std::string> pending_steers_;
    bool execution_ended_ = false;
    bool compacting_ = false;
};

// The server's output until it ends: the announced address once, the rest drained.
void read_server_output(process::Fd pipe, const system::channel::OneAnswerPtr<std::string>& address) {
    LineReader reader(pipe.get());
    bool announced = false;
    while (auto line = reader.read_line()) {
        if (announced) continue;
        const std::size_t at = line->find(kListening);
        if (at == std::string::npos) continue;
        std::string_view rest = std::string_view(*line).substr(at + kListening.size());
        if (const std::size_t again = rest.find(kListening); again != std::string_view::npos)
            rest = rest.substr(0, again);
        address->send(std::string(utf8::trim_space(rest)));
        announced = true;
    }
    address->close();
}

void read_server_errors(process::Fd pipe) {
    LineReader reader(pipe.get());
    while (auto line = reader.read_line()) diagnostic(*line);
}

Result<std::string> session_of_new(OpenCodeClient& client, const Request& request) {
    json::Value body{{"agent", request.agent}, {"location", {{"directory", request.root}}}};
    if (auto model = model_object(request)) body["model"] = std::move(*model);
    const json::Value answer = MV_TRY(client.post("/api/session", body));
    const std::string* id = lenient::text(lenient::member_or_null(answer, "data"), "id");
    if (!id) return fail("OpenCode did not return a session");
    return *id;
}

}  // namespace

Status run_session(const Request& request, const ChannelPtr& channel) {
    const std::string password = make_password();
    process::Command command = system::host::hidden_command_os(request.bin);
    command.args = {"serve", "--hostname", "127.0.0.1", "--port", "0"};
    command.cwd = request.root;
    command.set_env("PWD", request.root);
    // OpenCode has read either name over its versions; one without a password serves anyone.
    command.set_env("OPENCODE_PASSWORD", password);
    command.set_env("OPENCODE_SERVER_PASSWORD", password);
    command.stdin_stream = process::NullStream{};
    command.stdout_stream = process::PipeStream{};
    command.stderr_stream = process::PipeStream{};
    auto started = system::scope::spawn_supervised(command);
    if (!started) return fail("Failed to start OpenCode: " + started.error());
    ServerProcess server(std::move(*started));
    if (!server.child().stdout_pipe() || !server.child().stderr_pipe()) return fail("OpenCode's output is unavailable");

    logging::spawn_detached("opencode-stderr", kLogTarget,
                            [pipe = std::make_shared<process::Fd>(std::move(server.child().stderr_pipe()))] {
                                read_server_errors(std::move(*pipe));
                            });
    auto address = std::make_shared<system::channel::OneAnswer<std::string>>();
    logging::spawn_detached("opencode-stdout", kLogTarget,
                            [address, pipe = std::make_shared<process::Fd>(std::move(server.child().stdout_pipe()))] {
                                read_server_output(std::move(*pipe), address);
                            });
    std::optional<std::string> announced;
    if (address->wait_until(std::chrono::steady_clock::now() + kStartLimit, announced) !=
        system::channel::OneAnswer<std::string>::Wait::Arrived)
        return fail("OpenCode's server did not start");

    OpenCodeClient client(*announced, password);
    // Only an address on this machine gets the password; loopback is never proxied.
    if (!system::http::local_http(client.base())) return fail("OpenCode announced an address outside this machine");
    MV_TRY(check_password_asked(client.base()));

    std::string session;
    if (request.sessionId) {
        if (!client.get(session_path(*request.sessionId))) {
            emit({{"type", "bridge.session_lost"}});
            return {};
        }
        session = *request.sessionId;
        if (auto model = model_object(request)) {
            const json::Value body{{"model", std::move(*model)}};
            MV_TRY(client.post(session_path(session, "/model"), body));
        }
        const json::Value agent{{"agent", request.agent}};
        MV_TRY(client.post(session_path(session, "/agent"), agent));
    } else {
        session = MV_TRY(session_of_new(client, request));
        emit({{"type", "bridge.session"}, {"sessionID", session}});
    }
    const json::Value permissions{{"permissions", request.permissions}};
    MV_TRY(client.patch(session_path(session), permissions));

    const std::string entry =
        "/api/experimental/session/" + path_segment(session) + "/instructions/entries/morvellan-system-prompt";
    if (request.systemPrompt) {
        if (auto put = client.put(entry, {{"value", *request.systemPrompt}}); !put)
            (void)system::write_all(STDERR_FILENO, "OpenCode did not take the system prompt: " + put.error() + "\n");
    } else {
        (void)client.del(entry);
    }

    EventStream stream = MV_TRY(client.open_events());
    logging::spawn_detached(
        "opencode-events", kLogTarget,
        [channel, session, compact = request.compactWindow, events = std::make_shared<OpenCodeClient>(client.clone()),
         stream = std::make_shared<EventStream>(std::move(stream))] {
            read_events(channel, std::move(*stream), session, std::move(*events), compact);
        });

    const bool compact = request.command && request.command->name == "compact";
    std::vector<std::string> names;
    if (!request.command || compact) {
        logging::spawn_detached(
            "opencode-commands", kLogTarget,
            [commands = std::make_shared<OpenCodeClient>(client.clone())] { commands_worker(std::move(*commands)); });
    } else {
        names = fetch_commands(client);
    }
    if (compact) {
        MV_TRY(client.post(session_path(session, "/compact"), json::Value::object()));
    } else if (request.command && std::find(names.begin(), names.end(), request.command->name) != names.end()) {
        const json::Value body{{"name", request.command->name}, {"text", request.command->text}};
        MV_TRY(client.post(session_path(session, "/command"), body));
    } else {
        MV_TRY(client.post(session_path(session, "/prompt"), prompt_body(request.text, request.files)));
    }
    return MainLoop(client, session).run(*channel);
}

int run_bridge() {
    // The application may close our output early; a write then fails instead of ending us.
    std::signal(SIGPIPE, SIG_IGN);
    auto channel = std::make_shared<Channel>();
    // Shared with the input thread, which may outlive the turn until the process ends.
    auto reader = std::make_shared<LineReader>(STDIN_FILENO);
    auto first = reader->read_line();
    if (!first) {
        emit({{"type", "bridge.error"}, {"message", "The OpenCode bridge got no turn"}});
        return 1;
    }
    auto request = Request::from_json(*first);
    if (!request) {
        emit({{"type", "bridge.error"}, {"message", "Bad turn for OpenCode: " + request.error()}});
        return 1;
    }
    logging::spawn_detached("opencode-input", kLogTarget, [reader, channel] { read_input(*reader, channel); });
    const Status outcome = run_session(*request, channel);
    if (!outcome) {
        emit({{"type", "bridge.error"}, {"message", outcome.error()}});
        return 1;
    }
    return 0;
}

}  // namespace morvellan_server::provider::opencode::bridge
