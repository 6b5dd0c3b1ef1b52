// What the updater's tests share: an application handle whose emitter records every
// "update-status" payload, and the update configuration with its package-kind seam.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_table/state.h"
#include "commands/support/emitter.h"
#include "json/value.h"
#include "updates/config.h"
#include "updates/updates.h"

namespace morvellan::updates {

class StatusLog {
public:
    void take(std::string_view event, std::string json) {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(event, "update-status");
        payloads_.push_back(std::move(json));
        changed_.notify_all();
    }
    std::vector<std::string> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }
    // The "state" member of each payload, as JSON text.
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const std::string& payload : payloads())
            out.push_back(morvellan_server::json::Value::parse(payload)["state"].dump());
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        payloads_.clear();
    }
    // Waits (a hang guard, not a timing) until a payload holds `needle`.
    bool wait_for(std::string_view needle) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const std::string& payload : payloads_)
                if (payload.find(needle) != std::string::npos) return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> payloads_;
};

struct UpdateApp {
    UpdateApp() {
        app.state().manage(std::make_shared<commands::support::Emitter>(commands::support::Emitter{
            [log = log](std::string_view event, std::string json) { log->take(event, std::move(json)); }}));
        app.state().manage(updates);
        config->can_install = [this] { return can_install.load(); };
        config->machine = "x86_64";
        app.state().manage(config);
    }
    // Registers the configuration again after a test changed it.
    void configure(const std::function<void(UpdateConfig&)>& change) {
        auto next = std::make_shared<UpdateConfig>(*config);
        change(*next);
        config = next;
        app.state().manage(config);
    }

    command_table::AppHandle app;
    std::shared_ptr<StatusLog> log = std::make_shared<StatusLog>();
    std::shared_ptr<Updates> updates = std::make_shared<Updates>();
    std::shared_ptr<UpdateConfig> config = std::make_shared<UpdateConfig>();
    std::atomic<bool> can_install{true};
};

}  // namespace morvellan::updates
