// The HTTP client of the bridge's server: calls, the reading of their answers, and the bodies of
// messages and models.
#include <chrono>
#include <utility>

#include "json/lenient.h"
#include "provider/opencode/bridge.h"
#include "utf8/utf8.h"

namespace morvellan_server::provider::opencode::bridge {

namespace http = system::http;

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(30);

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '~';
}

void percent_encode(std::string& out, std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c) || (keep_slash && (c == '.' || c == '/'))) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

// The last component as a path library sees it: "." components and trailing "/" do not count;
// none for a path ending in "..", or one of "/" alone.
std::optional<std::string_view> last_component(std::string_view path) {
    while (!path.empty()) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        const std::size_t slash = path.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (last == ".") {
            path.remove_suffix(1);
            continue;
        }
        if (last.empty() || last == "..") return std::nullopt;
        return last;
    }
    return std::nullopt;
}

}  // namespace

std::string path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    percent_encode(out, text, false);
    return out;
}

json::Value file_parts(const std::vector<std::string>& paths) {
    json::Value parts = json::Value::array();
    for (const std::string& path : paths) {
        // OpenCode parses the URI, so a raw "#" or "?" would cut the path short.
        std::string uri = "file://";
        percent_encode(uri, path, true);
        const auto name = last_component(path);
        parts.push_back({{"name", name ? json::Value(utf8::lossy(*name)) : json::Value()}, {"uri", std::move(uri)}});
    }
    return parts;
}

json::Value prompt_body(std::string_view text, const std::vector<std::string>& files) {
    return {{"delivery", "steer"}, {"files", file_parts(files)}, {"text", std::string(text)}};
}

std::optional<json::Value> model_object(const Request& request) {
    if (!request.model) return std::nullopt;
    const std::size_t slash = request.model->find('/');
    if (slash == std::string::npos) return std::nullopt;
    json::Value model{{"providerID", request.model->substr(0, slash)}, {"id", request.model->substr(slash + 1)}};
    if (request.effort) model["variant"] = *request.effort;
    return model;
}

Result<json::Value> read_answer(std::string_view path, const Result<http::Answer>& outcome) {
    if (!outcome) return fail("OpenCode request " + std::string(path) + " failed: " + outcome.error());
    const http::Answer& answer = *outcome;
    const std::string& body = answer.body.bytes;
    const std::string refused = "OpenCode refused " + std::string(path) + " (" + std::to_string(answer.status) + "): ";
    if (answer.status < 200 || answer.status > 299) {
        auto parsed = json::parse(body);
        if (parsed) {
            if (const std::string* message = json::lenient::text(*parsed, "message")) return fail(refused + *message);
        }
        return fail(refused + utf8::lossy(body));
    }
    if (body.empty()) return json::Value();
    auto parsed = json::parse(body);
    // A server that answers an unknown route with its web page has not done what was asked.
    if (!parsed) return fail(refused + "the answer is not JSON");
    return std::move(*parsed);
}

OpenCodeClient::OpenCodeClient(Authorized, std::string base, std::string authorization)
    : base_(std::move(base)),
      authorization_(std::move(authorization)),
      request_client_(std::make_unique<http::Client>()) {}

OpenCodeClient::OpenCodeClient(std::string_view base, std::string_view password)
    : OpenCodeClient(Authorized{}, std::string(base), http::basic("opencode", password).value) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

OpenCodeClient OpenCodeClient::clone() const { return OpenCodeClient(Authorized{}, base_, authorization_); }

Result<json::Value> OpenCodeClient::call(std::string_view method, std::string_view path, const json::Value* body) {
    http::Request request{.method = std::string(method), .url = base_ + std::string(path)};
    request.headers = {{"Authorization", authorization_}};
    if (body) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = json::write_text(*body);
    }
    request.whole_limit = kRequestLimit;
    request.head_limit = kRequestLimit;
    return read_answer(path, request_client_->fetch(std::move(request)));
}

Result<json::Value> OpenCodeClient::get(std::string_view path) { return call("GET", path, nullptr); }
Result<json::Value> OpenCodeClient::post(std::string_view path, const json::Value& body) {
    return call("POST", path, &body);
}
Result<json::Value> OpenCodeClient::patch(std::string_view path, const json::Value& body) {
    return call("PATCH", path, &body);
}
Result<json::Value> OpenCodeClient::put(std::string_view path, const json::Value& body) {
    return call("PUT", path, &body);
}
Result<json::Value> OpenCodeClient::del(std::string_view path) { return call("DELETE", path, nullptr); }

Result<EventStream> OpenCodeClient::open_events() const {
    EventStream stream{std::make_unique<http::Client>(), std::nullopt};
    http::Request request{.url = base_ + "/api/event"};
    request.headers = {{"Authorization", authorization_}, {"Accept", "text/event-stream"}};
    request.connect_limit = kRequestLimit;
    // One event may carry a whole tool output.
    request.line_cap = std::size_t{256} << 20;
    auto reply = stream.client->open(std::move(request));
    if (!reply) return fail("OpenCode's event stream failed: " + reply.error());
    if (reply->status() < 200 || reply->status() > 299)
        return fail("OpenCode's event stream answered " + std::to_string(reply->status()));
    stream.reply.emplace(std::move(*reply));
    return stream;
}

}  // namespace morvellan_server::provider::opencode::bridge
