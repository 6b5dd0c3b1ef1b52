// The `--opencode-bridge` helper: one OpenCode turn run through a private `opencode serve`. It reads
// the turn's request line and later input lines on standard input, drives the server over HTTP
// with Basic authorization, and writes the session's events back as JSON lines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/declare.h"
#include "json/value.h"
#include "result.h"
#include "system/channel/channel.h"
#include "system/http/http.h"
#include "system/line_reader.h"

namespace morvellan_server::provider::opencode::bridge {

inline constexpr std::string_view kLogTarget = "morvellan_server::provider::opencode::bridge";

// A slash command chosen by the user: its name without the "/", and the text after it.
struct SlashCommand {
    std::string name;
    std::string text;
    bool operator==(const SlashCommand&) const = default;
};
MV_JSON_RECORD(SlashCommand);

// The turn, the first line of the bridge's input. The members in their order: the array form takes
// them by position.
struct Request {
    std::string bin;                       // the OpenCode executable run as the server
    std::string root;                      // the project folder
    std::optional<std::string> sessionId;  // none: a new session
    std::optional<std::string> model;      // provider id, "/", model id
    std::optional<std::string> effort;     // sent as the model's variant
    std::string agent;
    json::Value permissions;  // handed to the session unchanged
    std::string text;
    std::vector<std::string> files;
    std::optional<SlashCommand> command;
    std::uint64_t compactWindow = 0;  // 0: never compact on our own
    std::optional<std::string> systemPrompt;
    bool operator==(const Request&) const = default;

    // The whole first line (its line ending may stay): the record, or the reader's error text with
    // " at line L column C". Nesting is held under 128 levels; unknown members are skipped.
    static Result<Request> from_json(std::string_view line);
};
MV_JSON_RECORD(Request);

// The items the turn's main loop receives.
struct Input {
    std::string line;  // one later input line, without its line ending
};
struct InboxDelivered {
    std::string id;
};
struct ExecutionEnded {};
struct Compaction {
    bool running = false;  // true: an automatic compaction started; false: it ended or failed
};
struct StreamClosed {};
using BridgeMessage = std::variant<Input, InboxDelivered, ExecutionEnded, Compaction, StreamClosed>;
// Many senders, one receiver; shared, since the reading threads may outlive the turn briefly.
using Channel = system::channel::Channel<BridgeMessage>;
using ChannelPtr = std::shared_ptr<Channel>;

// Lines of a descriptor through an 8 KiB buffer. Not thread-safe; the descriptor stays the caller's.
class LineReader {
public:
    explicit LineReader(int fd) : reader_(fd) {}
    // The next line without "\n" and a "\r" before it; none at the end of input (a last line
    // without "\n" still comes) or on a read error.
    std::optional<std::string> read_line();

private:
    system::LineReader reader_;
};

// The input thread's body: each line goes to the channel as Input until the input ends or the
// channel is closed. The end of input is not reported.
void read_input(LineReader& reader, const ChannelPtr& channel);

// Longer texts are cut before forwarding: the application keeps far less of a tool's output.
inline constexpr std::size_t kTextCap = std::size_t{1} << 20;
// The longest event line written: half the application's line cap, which drops longer lines.
inline constexpr std::size_t kLineGoal = std::size_t{4} << 20;
// What stands in place of a member left out of an event line for its size.
inline constexpr std::string_view kCutNote = "(left out: too long to forward)";

// Cuts every string in the value longer than `cap` bytes to at most `cap`, at a UTF-8 boundary.
void cut_long_texts(json::Value& value, std::size_t cap);
// The event object's compact text, at most kLineGoal bytes: while longer, its longest strings are cut
// again; when strings are short and it is still too long, its bulky members (those of "data" but
// its "id", "sessionID" and "name" texts, then the others beside "type") become kCutNote, largest
// first, and are left out when that is not enough. So no event is dropped for its size.
std::string event_line(const json::Value& event);

// Writes the event as event_line gives it and "\n" as one whole line to the event output; write errors
// are ignored. Safe from any thread.
void emit(const json::Value& event);
// For tests and benchmarks: where event lines go from now on (standard output at the start).
void set_event_output(int fd);

// The text as one URL path segment: every byte outside A-Z, a-z, 0-9, "-", "_" and "~" is
// percent-encoded, so "/", "%" and "." never leave the segment.
std::string path_segment(std::string_view text);

// One OpenCode file part per path: {"name": the last component (repaired text), or null when there
// is none, "uri": "file://" and the path percent-encoded with "/" kept}.
json::Value file_parts(const std::vector<std::string>& paths);
// {"delivery": "steer", "files": file parts, "text": text}.
json::Value prompt_body(std::string_view text, const std::vector<std::string>& files);

// {"id", "providerID", "variant"} from a model "provider/id" (split at the first "/") and the
// effort; none without a model holding a "/".
std::optional<json::Value> model_object(const Request& request);

// The outcome of a call read into its answer: a transport failure "OpenCode request <path> failed:
// …", a status outside 2xx "OpenCode refused <path> (<status>): <message>" (the body's string
// "message", else the whole body), a 2xx body that is neither empty nor JSON "… : the answer is not
// JSON"; otherwise the body's JSON, null when empty.
Result<json::Value> read_answer(std::string_view path, const Result<system::http::Answer>& outcome);

// The event stream's open reply with the client it came from.
struct EventStream {
    std::unique_ptr<system::http::Client> client;
    std::optional<system::http::Reply> reply;  // goes before its client
};

// The bridge's HTTP client for its server: each request has 30 s as a whole; the event stream has
// no limit. Clones get clients of their own, so threads never wait on each other's calls.
class OpenCodeClient {
public:
    // `base` loses its trailing "/" characters.
    OpenCodeClient(std::string_view base, std::string_view password);
    OpenCodeClient clone() const;

    const std::string& base() const { return base_; }

    // `path` starts with "/"; the answer as read_answer reads it.
    Result<json::Value> get(std::string_view path);
    Result<json::Value> post(std::string_view path, const json::Value& body);
    Result<json::Value> patch(std::string_view path, const json::Value& body);
    Result<json::Value> put(std::string_view path, const json::Value& body);
    Result<json::Value> del(std::string_view path);  // DELETE

    // GET /api/event: "OpenCode's event stream failed: …" or "… answered <status>" on failure.
    Result<EventStream> open_events() const;

private:
    struct Authorized {};
    OpenCodeClient(Authorized, std::string base, std::string authorization);
    Result<json::Value> call(std::string_view method, std::string_view path, const json::Value* body);

    std::string base_;
    std::string authorization_;
    std::unique_ptr<system::http::Client> request_client_;
};

// The event thread's work on one line at a time: it keeps the session's events, fills in tool
// names and inputs, forwards them, and asks for a compaction when the window is reached.
class EventForwarder {
public:
    EventForwarder(ChannelPtr channel, std::string session, OpenCodeClient client, std::uint64_t compact_window);

    // One line of the stream: "data:" lines are read, others skipped.
    void line(std::string_view line);
    // One event's JSON text.
    void event(std::string_view text);

    std::size_t pending_tools() const { return tools_.size(); }

private:
    struct ToolCall {
        std::string name;
        json::Value input;
    };
    void check_compaction(const json::Value& data);

    ChannelPtr channel_;
    std::string session_;
    OpenCodeClient client_;
    std::uint64_t compact_window_;
    std::unordered_map<std::string, ToolCall> tools_;
    bool compaction_requested_ = false;
};

// The event thread's body: forwards until the stream ends or fails, then sends StreamClosed.
void read_events(const ChannelPtr& channel, EventStream stream, std::string session, OpenCodeClient client,
                 std::uint64_t compact_window);

// GET /api/command until it lists a command (every 100 ms, for a little over 3 s); emits one
// "bridge.commands" line unless the call failed, and returns the names.
std::vector<std::string> fetch_commands(OpenCodeClient& client);
// The command-list thread's body.
void commands_worker(OpenCodeClient client);

// The whole turn after its request was read: starts the server, sets up the session, sends the
// message and runs the main loop; the server is ended on every way out.
Status run_session(const Request& request, const ChannelPtr& channel);

// The helper mode's entry, on this process's standard streams: the exit code, 0 or 1.
int run_bridge();

}  // namespace morvellan_server::provider::opencode::bridge
