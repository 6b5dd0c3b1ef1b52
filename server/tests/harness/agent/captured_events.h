// The built-in agent's event lines caught while a test runs, instead of standard output.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "harness/agent/turn/event.h"
#include "json/value.h"

namespace morvellan_test {

class CapturedEvents {
public:
    CapturedEvents()
        : scope_([this](std::string_view line) {
              std::lock_guard lock(mutex_);
              lines_.emplace_back(line);
          }) {}

    // Every line as written, line feed included.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines parsed; a line that does not parse is a failure of the writer.
    std::vector<morvellan_server::json::Value> events() const {
        std::vector<morvellan_server::json::Value> out;
        for (const std::string& line : lines()) out.push_back(morvellan_server::json::parse(line).value());
        return out;
    }
    // The events of one type.
    std::vector<morvellan_server::json::Value> of_type(std::string_view type) const {
        std::vector<morvellan_server::json::Value> out;
        for (auto& event : events())
            if (event.value("type", "") == type) out.push_back(std::move(event));
        return out;
    }
    // The `delta` members of one type's events, joined.
    std::string joined(std::string_view type) const {
        std::string out;
        for (const auto& event : of_type(type)) out += event.value("delta", "");
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    morvellan_server::harness::agent::turn::ScopedEventWriter scope_;
};

}  // namespace morvellan_test
