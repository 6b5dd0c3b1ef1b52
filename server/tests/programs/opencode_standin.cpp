// A stand-in for `opencode serve` of the interface the bridge speaks, scripted by the JSON file
// that MORVELLAN_OPENCODE_SCRIPT names, recording every request it gets as one JSON line in the
// file the script's "record" names. Like OpenCode it announces "opencode server listening on
// http://127.0.0.1:<port>", asks for Basic "opencode:" + OPENCODE_SERVER_PASSWORD (health too),
// and streams its events as "data:" lines between ": heartbeat" comments.
//
// The script's members (all optional):
//   record          the file of recorded requests
//   sessions        ids GET /api/session/{id} finds (new ones are "ses_1", "ses_2", …)
//   newSession      the answer's data for POST /api/session (default {"id": the new id})
//   commands        GET /api/command's data (default []); a list of lists answers them in turn
//   prompts         per POST …/prompt, in order: the events it starts
//   promptAnswers   per POST …/prompt, in order: the answer's data (default {"id": a message id})
//   promptRefusals  {"<n>": text}: the nth POST …/prompt (from 0) is answered 429 with the text
//   compact, command, interrupt    the events these calls start
//   faults          {"<METHOD> <decoded path>": {"status", "body", "contentType"}}
//   announce        "exit" (exit before announcing), "slash" (a trailing "//"), or an address
//   noAuth          serve without asking for the password
//   closeStreamAfter  end the event stream after this many events
// An event list's items are events (their "$SESSION" and "$MESSAGE" texts replaced by the call's
// session and message ids, and an "id" added), {"await": text} (wait for a request whose path,
// or an event already queued, holds the text), or {"raw": text} (written as the data line as it is, "$BAD" becoming
// bytes that are not UTF-8).
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json script;
std::mutex mutex;
std::condition_variable changed;
std::vector<std::string> events;  // data lines' texts, in order
std::vector<std::string> seen_paths;
std::vector<std::string> sessions;
std::size_t prompts = 0;
std::size_t command_lists = 0;
std::size_t messages = 0;
std::string password;

std::string decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const std::string hex(text.substr(i + 1, 2));
            char* end = nullptr;
            const long value = std::strtol(hex.c_str(), &end, 16);
            if (end == hex.c_str() + 2) {
                out += static_cast<char>(value);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The raw target's path split into decoded segments, so an id holding "/" stays one segment.
std::vector<std::string> segments(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    std::vector<std::string> out;
    std::size_t at = 1;
    while (at <= path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        out.push_back(decode(std::string_view(path).substr(at, end - at)));
        at = end + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out;
}

void record(const httplib::Request& req, const std::string& path, const std::vector<std::string>& parts) {
    json body;
    if (!req.body.empty()) {
        body = json::parse(req.body, nullptr, false);
        if (body.is_discarded()) body = req.body;
    }
    json line{{"method", req.method},
              {"path", path},
              {"target", req.target},
              {"segments", parts},
              {"body", body},
              {"auth", req.has_header("Authorization") ? json(req.get_header_value("Authorization")) : json()}};
    if (script.contains("record")) {
        const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        const int fd =
            ::open(script["record"].get<std::string>().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!::write(fd, text.data(), text.size());
            ::close(fd);
        }
    }
    std::lock_guard lock(mutex);
    seen_paths.push_back(path);
    changed.notify_all();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// Queues a scripted event list on a thread of its own, so an "await" waits without holding the call.
void start_events(const json& list, const std::string& session, const std::string& message) {
    if (!list.is_array()) return;
    std::thread([list, session, message] {
        for (const json& item : list) {
            if (item.contains("await")) {
                const std::string text = item["await"];
                const std::size_t wanted = item.value("count", 1);
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] {
                    std::size_t found = 0;
                    for (const auto& path : seen_paths) found += path.find(text) != std::string::npos;
                    for (const auto& queued : events) found += queued.find(text) != std::string::npos;
                    return found >= wanted;
                });
                continue;
            }
            std::string line;
            if (item.contains("raw")) {
                line = item["raw"];
                replace_all(line, "$BAD", "\xff\xfe");
            } else {
                json event = item;
                std::lock_guard lock(mutex);
                if (!event.contains("id")) event["id"] = "evt_" + std::to_string(events.size() + 1);
                line = event.dump();
            }
            replace_all(line, "$SESSION", session);
            replace_all(line, "$MESSAGE", message);
            std::lock_guard lock(mutex);
            events.push_back(std::move(line));
            changed.notify_all();
        }
    }).detach();
}

void answer(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

std::string base64(std::string_view in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, in.size() - i);
        unsigned v = 0;
        for (std::size_t j = 0; j < 3; ++j) v = v << 8 | (j < n ? static_cast<unsigned char>(in[i + j]) : 0u);
        for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

bool authorized(const httplib::Request& req) {
    if (script.value("noAuth", false)) return true;
    return req.get_header_value("Authorization") == "Basic " + base64("opencode:" + password);
}

void stream_events(httplib::Response& res) {
    const std::size_t close_after = script.value("closeStreamAfter", static_cast<std::size_t>(-1));
    auto sent = std::make_shared<std::size_t>(0);
    auto started = std::make_shared<bool>(false);
    res.set_chunked_content_provider("text/event-stream", [=](std::size_t, httplib::DataSink& sink) {
        if (!*started) {
            *started = true;
            const std::string hello = ": heartbeat\n\n";
            return sink.write(hello.data(), hello.size());
        }
        std::unique_lock lock(mutex);
        if (*sent >= close_after) {
            lock.unlock();
            sink.done();
            return true;
        }
        if (!changed.wait_for(lock, std::chrono::seconds(1), [&] { return events.size() > *sent; })) {
            lock.unlock();
            const std::string beat = ": heartbeat\n\n";
            return sink.write(beat.data(), beat.size());
        }
        std::string out;
        while (*sent < events.size() && *sent < close_after) out += "data: " + events[(*sent)++] + "\n\n";
        lock.unlock();
        return sink.write(out.data(), out.size());
    });
}

void handle(const httplib::Request& req, httplib::Response& res) {
    const std::vector<std::string> parts = segments(req.target);
    const std::string path = joined(parts);
    record(req, path, parts);
    if (!authorized(req)) {
        res.status = 401;
        res.set_header("www-authenticate", "Basic realm=\"Secure Area\"");
        res.set_content("Unauthorized", "text/plain");
        return;
    }
    if (const json& faults = script.value("faults", json::object()); faults.contains(req.method + " " + path)) {
        const json& fault = faults[req.method + " " + path];
        res.status = fault.value("status", 500);
        res.set_content(fault.value("body", ""), fault.value("contentType", "application/json").c_str());
        return;
    }
    const std::string& method = req.method;
    if (method == "GET" && path == "/api/health") return answer(res, 200, {{"healthy", true}});
    if (method == "GET" && path == "/api/event") return stream_events(res);
    if (method == "GET" && path == "/api/command") {
        const json commands = script.value("commands", json::array());
        std::lock_guard lock(mutex);
        const bool lists = !commands.empty() && commands[0].is_array();
        const json data = !lists ? commands : commands[std::min(command_lists++, commands.size() - 1)];
        return answer(res, 200, {{"data", data}});
    }
    if (method == "POST" && path == "/api/session") {
        std::lock_guard lock(mutex);
        sessions.push_back("ses_" + std::to_string(sessions.size() + 1));
        const json data = script.value("newSession", json{{"id", sessions.back()}});
        return answer(res, 200, {{"data", data}});
    }
    if (parts.size() < 3 || parts[0] != "api" || (parts[1] != "session" && parts[1] != "experimental"))
        return answer(res, 404, {{"_tag", "NotFound"}, {"message", "No route " + path}});
    if (parts[1] == "experimental") return answer(res, 200, {{"data", true}});
    const std::string& session = parts[2];
    bool known = false;
    {
        std::lock_guard lock(mutex);
        for (const auto& s : sessions) known = known || s == session;
    }
    if (!known) {
        return answer(
            res, 404,
            {{"_tag", "SessionNotFoundError"}, {"message", "Session not found: " + session}, {"sessionID", session}});
    }
    const std::string action = parts.size() > 3 ? parts[3] : "";
    std::string message;
    {
        std::lock_guard lock(mutex);
        message = "msg_" + std::to_string(++messages);
    }
    if (method == "POST" && action == "prompt") {
        std::size_t n;
        {
            std::lock_guard lock(mutex);
            n = prompts++;
        }
        const json refusals = script.value("promptRefusals", json::object());
        if (refusals.contains(std::to_string(n))) {
            res.status = 429;
            res.set_content(refusals[std::to_string(n)].get<std::string>(), "text/plain");
            return;
        }
        const json list = script.value("prompts", json::array());
        if (n < list.size()) start_events(list[n], session, message);
        const json answers = script.value("promptAnswers", json::array());
        return answer(res, 200, {{"data", n < answers.size() ? answers[n] : json{{"id", message}}}});
    }
    if (method == "POST" && (action == "compact" || action == "command" || action == "interrupt"))
        start_events(script.value(action, json::array()), session, message);
    return answer(res, 200, {{"data", {{"id", session}}}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "2.0.0" << std::endl;
        return 0;
    }
    if (argc < 2 || std::strcmp(argv[1], "serve") != 0) {
        std::cerr << "usage: serve --hostname H --port P" << std::endl;
        return 2;
    }
    std::string host = "127.0.0.1";
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--hostname") == 0) host = argv[i + 1];
    if (const char* file = std::getenv("MORVELLAN_OPENCODE_SCRIPT")) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        script = json::parse(text.str(), nullptr, false);
        if (script.is_discarded()) script = json::object();
    } else {
        script = json::object();
    }
    if (const char* pass = std::getenv("OPENCODE_SERVER_PASSWORD")) password = pass;
    for (const auto& s : script.value("sessions", json::array())) sessions.push_back(s.get<std::string>());
    const std::string announce = script.value("announce", "");
    if (announce == "exit") {
        std::cerr << "standin: giving up before listening" << std::endl;
        return 3;
    }
    httplib::Server server;
    const auto route = [](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server.Get(".*", route);
    server.Post(".*", route);
    server.Put(".*", route);
    server.Patch(".*", route);
    server.Delete(".*", route);
    const int port = server.bind_to_any_port(host);
    if (port < 0) return 4;
    std::string address = "http://127.0.0.1:" + std::to_string(port);
    if (announce == "slash") address += "//";
    if (announce.starts_with("http")) address = announce;
    std::cerr << "standin: serving for the bridge" << std::endl;
    std::cout << "opencode server listening on " << address << std::endl;
    server.listen_after_bind();
    return 0;
}
