// One command call as the shell delivers it, and the resolver that answers it once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "command_table/page.h"
#include "command_table/state.h"

namespace morvellan::command_table {

// The text as one JSON string (the exact escapes of the server's writer; bytes that are no UTF-8 as
// U+FFFD): a rejection's value, and an event's name in a shell's line.
std::string json_string(std::string_view text);

struct Answer {
    bool resolved = false;  // false: a rejection
    std::string json;       // the one JSON value carried; a rejection carries a JSON string
};

// Copies share one answer: the first resolve or reject goes to the sink, later ones are dropped.
class Resolver {
public:
    // Runs on the thread that answers: the calling thread for immediate commands, a pool worker
    // for tasks.
    using Sink = std::function<void(Answer)>;
    Resolver() = default;  // takes no answer: every resolve and reject reports false
    explicit Resolver(Sink sink);

    // False when the call had been answered already.
    bool resolve(std::string json) const;
    // Rejects with `text` as a JSON string.
    bool reject(std::string_view text) const;
    bool answered() const;

private:
    struct Shared {
        std::atomic<bool> done{false};
        Sink sink;
    };
    bool answer(Answer a) const;
    std::shared_ptr<Shared> shared_;
};

using Bytes = std::vector<std::uint8_t>;

// The web view that made a call.
struct View {
    std::string window_label;
    AppHandle app;
    std::shared_ptr<Page> page;
};

struct Call {
    std::string command;
    // One JSON object's text, or a raw byte payload.
    std::variant<std::string, Bytes> arguments = std::string("{}");
    View view;
    Resolver resolver;
};

}  // namespace morvellan::command_table
