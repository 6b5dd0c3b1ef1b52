#include "shell/headless/headless.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "command_table/call.h"
#include "command_table/page.h"
#include "command_table/pending.h"
#include "command_table/table.h"
#include "json/value.h"
#include "json/writer.h"
#include "logging/app_log.h"
#include "logging/thread.h"
#include "server.h"
#include "shell/asset_scope.h"
#include "shell/exit_request.h"
#include "startup/setup.h"
#include "system/base64.h"
#include "system/channel/channel.h"
#include "system/write_all.h"
#include "terminal/session/session.h"
#include "updates/install.h"

namespace morvellan::shell::headless {

namespace ms = morvellan_server;
namespace json = morvellan_server::json;
using command_table::Answer;
using command_table::Call;

namespace {

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kLogTarget = "morvellan::shell::headless";

// Every output line goes through one writer thread, so no emitter waits on the pipe and lines
// never interleave. A channel message's sender hears when its line is out.
class Output {
public:
    explicit Output(int fd)
        : fd_(fd), writer_(ms::logging::spawn_joinable("headless-out", kLogTarget, [this] { drain(); })) {}
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { finish(); }

    void line(std::string text, command_table::Written written = {}, std::size_t bytes = 0) {
        text += '\n';
        lines_.send(Line{std::move(text), std::move(written), bytes});
    }
    // Later lines are dropped; returns once the earlier ones are written.
    void finish() {
        lines_.close();
        if (writer_.joinable()) writer_.join();
    }

private:
    struct Line {
        std::string text;
        command_table::Written written;
        std::size_t bytes = 0;
    };

    void drain() {
        Line line;
        bool broken = false;
        while (lines_.receive(line)) {
            // A reader that went away ends the output, not the shell.
            if (!broken && !ms::system::write_all(fd_, line.text)) broken = true;
            if (line.written) line.written(line.bytes);
        }
    }

    int fd_;
    ms::system::channel::Channel<Line> lines_;
    std::thread writer_;
};

std::string error_line(std::string_view id, std::string_view text) {
    return "{\"id\":" + std::string(id) + ",\"error\":" + command_table::json_string(text) + "}";
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The four hex digits at `at`, none when they are not there.
std::optional<unsigned> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text.substr(at, 4)) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
}

// The text with every surrogate escape that is not half of a high-low pair written as U+FFFD.
std::string lone_surrogates_replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') in_string = !in_string;
        if (!in_string || c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        if (text[i + 1] != 'u') {
            out.append(text.substr(i, 2));
            ++i;
            continue;
        }
        const std::optional<unsigned> unit = hex4(text, i + 2);
        if (!unit || *unit < 0xD800 || *unit > 0xDFFF) {
            out.append(text.substr(i, 2));
            ++i;
            continue;
        }
        const bool paired = *unit <= 0xDBFF && i + 8 <= text.size() && text.substr(i + 6, 2) == "\\u" &&
                            hex4(text, i + 8).value_or(0) >= 0xDC00 && hex4(text, i + 8).value_or(0) <= 0xDFFF;
        out.append(paired ? text.substr(i, 12) : std::string_view("\\uFFFD"));
        i += paired ? 11 : 5;
    }
    return out;
}

// The id of a line that is no call, so that its caller hears of it: read again with lone
// surrogates as U+FFFD, the top-level "id" when that gives an object holding one; else null.
std::string refused_id(std::string_view text) {
    const ms::Result<json::Value> again = json::parse(lone_surrogates_replaced(text));
    if (!again || !again->is_object() || !again->contains("id")) return "null";
    return json::write_text((*again)["id"]);
}

// Channel messages of every call leave through the page's one ordered outbox, drained in order.
struct PageRelay {
    std::mutex lock;
    std::weak_ptr<command_table::Page> page;
    std::shared_ptr<Output> out;
    std::string window;  // its label as a JSON string

    void drain() {
        auto live = page.lock();
        if (!live) return;
        std::lock_guard hold(lock);
        std::deque<command_table::PageMessage> waiting;
        live->outbox().try_receive_all(waiting);
        for (auto& message : waiting) {
            out->line("{\"event\":\"channel\",\"window\":" + window +
                          ",\"channel\":" + std::to_string(message.channel) + ",\"payload\":" + message.json + "}",
                      std::move(message.written), message.json.size());
        }
    }
};

// The shell's windows by label, each with its own page. Only the input loop touches the map.
class Windows {
public:
    Windows(command_table::AppHandle app, std::shared_ptr<Output> out) : app_(std::move(app)), out_(std::move(out)) {}
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;
    ~Windows() {
        for (auto& [label, page] : pages_) page->close();
    }

    // The window's view; a label not seen before (or closed) gets a fresh page.
    command_table::View view(const std::string& label) {
        auto it = pages_.find(label);
        if (it == pages_.end()) it = pages_.emplace(label, fresh_page(label)).first;
        return command_table::View{label, app_, it->second};
    }
    // As the window shell's close: its terminals let go of the window, its page is gone.
    void close(const std::string& label) {
        auto it = pages_.find(label);
        if (it == pages_.end()) return;
        detach_terminals(label);
        it->second->close();
        pages_.erase(it);
    }
    // As a page load in the window shell: the old page's channels end, a fresh page takes its place.
    void reload(const std::string& label) {
        auto it = pages_.find(label);
        if (it == pages_.end()) return;
        detach_terminals(label);
        it->second->close();
        it->second = fresh_page(label);
    }

private:
    std::shared_ptr<command_table::Page> fresh_page(std::string_view label) {
        auto relay = std::make_shared<PageRelay>();
        relay->out = out_;
        relay->window = command_table::json_string(label);
        auto page = std::make_shared<command_table::Page>([relay] { relay->drain(); });
        relay->page = page;
        return page;
    }
    void detach_terminals(std::string_view label) const {
        if (auto server = app_.state().get<ms::Server>())
            ms::terminal::session::detach_window(server->terminals, label);
    }

    command_table::AppHandle app_;
    std::shared_ptr<Output> out_;
    std::map<std::string, std::shared_ptr<command_table::Page>, std::less<>> pages_;
};

// {"shell": "asset", "window": LABEL, "url": URL, "range": [FIRST, LAST]}: what the asset scheme
// serves, as one line; with a range only those bytes (both offsets included).
void answer_asset(const json::Value& value, const std::string& label, const command_table::AppHandle& app,
                  const std::shared_ptr<Output>& out) {
    if (!value.contains("url") || !value["url"].is_string()) {
        out->line(error_line("null", "Not a shell line: \"asset\" needs \"url\", the URL to load"));
        return;
    }
    std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
    if (value.contains("range")) {
        const json::Value& range = value["range"];
        if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() ||
            !range[1].is_number_unsigned()) {
            out->line(error_line(
                "null", "Not a shell line: \"range\" is [first, last], the offsets of the first and last byte"));
            return;
        }
        span.emplace(range[0].get<std::uint64_t>(), range[1].get<std::uint64_t>());
    }
    const std::string url = value["url"].get<std::string>();
    shell::ServedAsset served;
    if (auto scope = app.state().get<shell::AssetScope>()) served = shell::serve_asset(*scope, url, span);
    std::string line = "{\"shell\":\"asset\",\"window\":" + command_table::json_string(label) +
                       ",\"url\":" + command_table::json_string(url) + ",\"status\":" + std::to_string(served.status);
    if (!served.error.empty()) line += ",\"error\":" + command_table::json_string(served.error);
    line += ",\"size\":" + std::to_string(served.size) + ",\"type\":" + command_table::json_string(served.mime) +
            ",\"bytes\":\"" + ms::system::base64(served.bytes) + "\"}";
    out->line(line);
}

// {"shell": "close-window" | "reload" | "asset", "window": LABEL}: only an asset line answers,
// unless it is malformed.
void handle_shell_line(const json::Value& value, Windows& windows, const command_table::AppHandle& app,
                       const std::shared_ptr<Output>& out) {
    const json::Value& action = value["shell"];
    if (!value.contains("window") || !value["window"].is_string() || !action.is_string() ||
        (action != "close-window" && action != "reload" && action != "asset")) {
        out->line(error_line("null",
                             "Not a shell line: \"shell\" is \"close-window\", \"reload\" or \"asset\", with "
                             "\"window\" its label"));
        return;
    }
    const std::string label = value["window"].get<std::string>();
    if (action == "asset")
        answer_asset(value, label, app, out);
    else if (action == "close-window")
        windows.close(label);
    else
        windows.reload(label);
}

// One input line: a call handed to the table, or a line that answers itself. False for quit.
bool handle_line(std::string_view text, const command_table::CommandTable& table, Windows& windows,
                 const command_table::AppHandle& app, const std::shared_ptr<Output>& out,
                 const std::shared_ptr<command_table::Pending>& pending) {
    text = trimmed(text);
    if (text.empty()) return true;
    if (text == "quit") return false;
    ms::Result<json::Value> parsed = json::parse(text);
    if (!parsed) {
        out->line(error_line(refused_id(text), "Not a call: " + parsed.error()));
        return true;
    }
    const json::Value& value = parsed.value();
    if (!value.is_object()) {
        out->line(error_line("null", "Not a call: a call is one JSON object"));
        return true;
    }
    if (value.contains("shell") && !value.contains("cmd")) {
        handle_shell_line(value, windows, app, out);
        return true;
    }
    const std::string id = value.contains("id") ? json::write_text(value["id"]) : "null";
    if (value.contains("window") && !value["window"].is_string()) {
        out->line(error_line(id, "Not a call: \"window\" must be the window's label"));
        return true;
    }
    if (!value.contains("cmd") || !value["cmd"].is_string()) {
        out->line(error_line(id, "Not a call: \"cmd\" must be the command's name"));
        return true;
    }
    Call call;
    call.command = value["cmd"].get<std::string>();
    if (call.command == "quit") return false;
    if (value.contains("args")) call.arguments = json::write_text(value["args"]);
    call.view = windows.view(value.contains("window") ? value["window"].get<std::string>() : std::string(kMainWindow));
    pending->add();
    call.resolver = command_table::Resolver([out, pending, id](Answer answer) {
        if (answer.resolved)
            out->line("{\"id\":" + id + ",\"ok\":" + answer.json + "}");
        else
            out->line("{\"id\":" + id + ",\"error\":" + answer.json + "}");
        pending->done();
    });
    const std::string name = call.command;
    const command_table::Resolver resolver = call.resolver;
    if (!table.invoke_handler(std::move(call))) resolver.reject(command_table::not_found_text(name));
    return true;
}

}  // namespace

int run(std::istream& in, int out_fd, const Options& options) {
    // Shared: a task may answer, and the server may emit, after the loop below has ended.
    auto out = std::make_shared<Output>(out_fd);
    const command_table::AppHandle app;
    // The same scope the window's asset scheme serves, for the asset line.
    app.state().manage(std::make_shared<shell::AssetScope>());

    startup::SetupShell shell;
    shell.app = app;
    shell.sink.emit = [out](std::string_view event, std::string payload) {
        out->line("{\"event\":" + command_table::json_string(event) + ",\"payload\":" + payload + "}");
    };
    command_table::CommandTable table;
    if (!startup::start_shell(shell, table, [&out] { out->finish(); })) return 1;
    if (options.after_setup) options.after_setup();
    if (options.app_ready) options.app_ready(app);
    if (options.bodies) options.bodies(table);

    auto windows = std::make_unique<Windows>(app, out);
    (void)windows->view(std::string(kMainWindow));

    // A body's exit request (restart_to_update) ends the loop once its line is answered.
    auto exit_asked = std::make_shared<std::atomic<bool>>(false);
    app.state().manage(
        std::make_shared<shell::ExitRequest>(shell::ExitRequest{[exit_asked] { exit_asked->store(true); }}));
    // An installation ends the process at once: the lines so far go out first.
    app.state().manage(
        std::make_shared<updates::install::BeforeEnd>(updates::install::BeforeEnd{[out] { out->finish(); }}));
    auto pending = std::make_shared<command_table::Pending>();
    std::string text;
    while (std::getline(in, text)) {
        if (!handle_line(text, table, *windows, app, out, pending) || exit_asked->load()) break;
    }
    pending->wait_idle(command_table::kAnswerWait);
    startup::on_exit(app);
    windows.reset();
    out->finish();
    ms::logging::flush_all();
    return 0;
}

}  // namespace morvellan::shell::headless
