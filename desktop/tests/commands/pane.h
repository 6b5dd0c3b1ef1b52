// A window's page for the command tests: its outbox drained on a thread of its own, as the shell
// does, each frame reported written and kept for the test to wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_table/page.h"

namespace morvellan::commands {

// A guard against a hang, never a timing.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

// One page of a window: its outbox drained on a thread of its own, as the shell does, each frame
// reported written.
class Pane {
public:
    Pane() : page_(std::make_shared<command_table::Page>()) {
        drain_ = std::thread([this] {
            command_table::PageMessage m;
            while (page_->outbox().receive(m)) {
                if (m.written) m.written(m.json.size());
                std::lock_guard lock(mutex_);
                frames_.push_back(nlohmann::json::parse(m.json));
                cv_.notify_all();
            }
        });
    }
    ~Pane() {
        page_->close();
        drain_.join();
    }
    const std::shared_ptr<command_table::Page>& page() const { return page_; }
    // Waits until `done` holds for the frames so far.
    bool wait(const std::function<bool(const std::vector<nlohmann::json>&)>& done) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kHangGuard, [&] { return done(frames_); });
    }
    std::vector<nlohmann::json> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    static std::string output(const std::vector<nlohmann::json>& frames) {
        std::string text;
        for (const nlohmann::json& f : frames)
            if (f["type"] == "output") text += f["data"].get<std::string>();
        return text;
    }
    static int exits(const std::vector<nlohmann::json>& frames) {
        int n = 0;
        for (const nlohmann::json& f : frames) n += f["type"] == "exit";
        return n;
    }

private:
    std::shared_ptr<command_table::Page> page_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> frames_;
    std::thread drain_;
};

}  // namespace morvellan::commands
