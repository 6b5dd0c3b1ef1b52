// Test helpers: calls with a collecting resolver.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/call.h"

namespace morvellan::command_table {

// Collects answers in arrival order, from any thread.
class Answers {
public:
    Resolver resolver(std::string tag = {}) {
        return Resolver([this, tag](Answer a) {
            std::lock_guard lock(mutex_);
            got_.push_back({tag, std::move(a), std::this_thread::get_id()});
            cv_.notify_all();
        });
    }
    // Waits for `n` answers in all; a guard against a hang.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return got_.size() >= n; });
    }
    struct Got {
        std::string tag;
        Answer answer;
        std::thread::id thread;  // where the answer was given
    };
    std::vector<Got> all() {
        std::lock_guard lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Got> got_;
};

inline Call make_call(std::string command, std::string args, AppHandle app = {}, Resolver resolver = {}) {
    Call call;
    call.command = std::move(command);
    call.arguments = std::move(args);
    call.view.window_label = "main";
    call.view.app = std::move(app);
    call.resolver = std::move(resolver);
    return call;
}

// A JSON string's text for comparing rejections.
inline std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

}  // namespace morvellan::command_table
