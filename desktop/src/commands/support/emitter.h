// The shell's event emitter as managed state: command bodies and the threads they start send
// events other than "agent-event" ("project-changed", "update-status") through it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace morvellan::commands::support {

struct Emitter {
    // The shell's emit: callable from any thread; `json` is one JSON value. Empty: events are dropped.
    std::function<void(std::string_view event, std::string json)> emit;

    void operator()(std::string_view event, std::string json) const {
        if (emit) emit(event, std::move(json));
    }
};

}  // namespace morvellan::commands::support
