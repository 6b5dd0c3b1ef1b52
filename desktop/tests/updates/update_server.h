// The update server stand-in: HTTPS on 127.0.0.1 (a test CA), serving "/latest.json",
// "/latest.json.minisig" and assets by path, each as whole bytes, chunked without a size, cut
// short, stalled, endless or redirected. It records every request's path and User-Agent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_tls.h"

namespace morvellan::updates {

class UpdateServer {
public:
    enum class Form {
        Whole,     // Content-Length and the bytes
        Chunked,   // no declared size, 64 KiB chunks
        Cut,       // declares the bytes' size, sends half, then closes
        Stalled,   // declares the size, sends nothing until the server ends
        Endless,   // chunked, for ever
        Redirect,  // 302 to the bytes (an address)
    };
    struct Seen {
        std::string path;
        std::string user_agent;
    };

    explicit UpdateServer(const morvellan_test::TestCa& ca)
        : tls_(ca, [this](httplib::Server& server, const std::atomic<bool>& closing) {
              server.Get(".*", [this, &closing](const httplib::Request& request, httplib::Response& response) {
                  serve(request, response, closing);
              });
          }) {}

    void put(const std::string& path, std::string bytes, Form form = Form::Whole) {
        std::lock_guard lock(mutex_);
        routes_[path] = Route{form, std::make_shared<const std::string>(std::move(bytes))};
    }
    void remove(const std::string& path) {
        std::lock_guard lock(mutex_);
        routes_.erase(path);
    }
    std::string url(const std::string& path = "") const { return tls_.url(path); }
    // Runs on the server's thread as each request arrives, before it is answered.
    void on_request(std::function<void(const std::string& path)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    struct Route {
        Form form;
        std::shared_ptr<const std::string> bytes;
    };

    void serve(const httplib::Request& request, httplib::Response& response, const std::atomic<bool>& closing) {
        Route route;
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        if (hook) hook(request.path);
        {
            std::lock_guard lock(mutex_);
            seen_.push_back({request.path, request.get_header_value("User-Agent")});
            auto it = routes_.find(request.path);
            if (it == routes_.end()) {
                response.status = 404;
                response.set_content("not here", "text/plain");
                return;
            }
            route = it->second;
        }
        const auto bytes = route.bytes;
        switch (route.form) {
            case Form::Whole: response.set_content(*bytes, "application/octet-stream"); return;
            case Form::Redirect: response.set_redirect(*bytes, 302); return;
            case Form::Chunked:
            case Form::Endless:
                response.set_chunked_content_provider(
                    "application/octet-stream", [bytes, endless = route.form == Form::Endless, at = std::size_t{0},
                                                 &closing](std::size_t, httplib::DataSink& sink) mutable {
                        if (closing) return false;
                        if (endless) {
                            static const std::string block(64 << 10, 'e');
                            return sink.write(block.data(), block.size());
                        }
                        if (at >= bytes->size()) {
                            sink.done();
                            return true;
                        }
                        const std::size_t n = std::min<std::size_t>(64 << 10, bytes->size() - at);
                        if (!sink.write(bytes->data() + at, n)) return false;
                        at += n;
                        return true;
                    });
                return;
            case Form::Cut:
            case Form::Stalled:
                response.set_content_provider(bytes->size(), "application/octet-stream",
                                              [bytes, stalled = route.form == Form::Stalled, &closing](
                                                  std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                                  if (stalled) {
                                                      while (!closing)
                                                          std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                                      return false;
                                                  }
                                                  if (offset > 0) return false;
                                                  return sink.write(bytes->data(), bytes->size() / 2);
                                              });
                return;
        }
    }

    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<Seen> seen_;
    std::function<void(const std::string&)> hook_;
    morvellan_test::TlsServer tls_;
};

}  // namespace morvellan::updates
