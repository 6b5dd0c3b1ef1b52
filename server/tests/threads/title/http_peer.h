// An HTTP peer on 127.0.0.1 for the title tests: records each request and gives the answer set.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/value.h"

namespace morvellan_test {

namespace ms = morvellan_server;

class HttpPeer {
public:
    struct Seen {
        std::string method;
        std::string target;  // the path, or the whole URL a proxy is asked for
        std::string body;
        httplib::Headers headers;
    };

    HttpPeer() {
        server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex_);
            seen_.push_back({request.method, request.target, request.body, request.headers});
            if (during_) during_();
            response.status = status_;
            std::string body = body_;
            // "{auth}" in the answer echoes the request's Authorization header.
            if (const auto at = body.find("{auth}"); at != std::string::npos)
                body.replace(at, 6, request.get_header_value("Authorization"));
            response.set_content(body, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the loop runs would be lost and the join would wait for ever.
        while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HttpPeer() {
        server_.stop();
        thread_.join();
    }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    // The answer of an OpenAI-compatible provider whose message content is this text.
    void content(std::string text) {
        answer(200,
               ms::json::write_text(ms::json::Value{{"choices", {{{"message", {{"content", std::move(text)}}}}}}}));
    }
    // Runs on the peer's thread while each request is answered (it must not call the peer).
    void during(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        during_ = std::move(hook);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<Seen> seen_;
    int status_ = 200;
    std::string body_;
    std::function<void()> during_;
};

}  // namespace morvellan_test
