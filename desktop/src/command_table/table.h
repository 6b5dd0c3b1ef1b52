// The command table: the 131 command names, each with its arm, and the dispatcher every call of
// the web view reaches. Only the application's shells call it: the window for its own page after
// the origin check, and the headless shell for its standard input.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command_table/call.h"
#include "command_table/handler.h"
#include "result.h"
#include "system/pool/pool.h"

namespace morvellan::command_table {

enum class Arm : std::uint8_t {
    Immediate,  // runs on the calling thread and answers before the dispatcher returns
    Task,       // the whole call moves into one job on the blocking pool
    Inline,     // immediate, written into the dispatcher itself
};

struct CommandName {
    std::string_view name;
    Arm arm;
};

// Every command, in table order.
std::span<const CommandName> command_names();

// The shell's rejection of a name that is not in the table.
std::string not_found_text(std::string_view command);

// The failed-job text of the call that runs on this thread ("task 3 panicked with message "…"",
// "task 3 panicked"; "command get_thread panicked" for an immediate one), logged under the call's
// name as the table logs its own. For code that catches a body's throw inside the call itself.
std::string panicked_here(const std::exception* e);

class CommandTable {
public:
    // Every command starts with the "not available yet" body on its arm.
    explicit CommandTable(
        morvellan_server::system::pool::BlockingPool& pool = morvellan_server::system::pool::shared_pool());

    // Gives a command its body; the command keeps its arm. Bodies are set before the table is
    // handed to a shell, never while calls run.
    Status set_body(std::string_view name, Handler handler);

    // One call. True when the name is in the table: the call has been answered, or will be by the
    // task that now owns it. False when it is not (an exact, case-sensitive match of the whole
    // name); the call is left untouched and unanswered, for the shell to reject with
    // not_found_text. Never allocates to find the name.
    bool invoke_handler(Call&& call) const;

    std::optional<Arm> arm_of(std::string_view name) const;

private:
    struct Entry {
        std::string_view name;
        Arm arm;
        std::shared_ptr<const Handler> handler;
    };
    static constexpr std::size_t kShortest = 8, kLongest = 25;

    const Entry* find(std::string_view name) const;
    void run_task(const Entry& entry, Call&& call) const;

    // Sorted by length; by_length_[n] is the range of names of n bytes.
    std::vector<Entry> entries_;
    std::array<std::pair<std::uint16_t, std::uint16_t>, kLongest + 1> by_length_{};
    morvellan_server::system::pool::BlockingPool& pool_;
    mutable std::atomic<std::uint64_t> tasks_{0};
};

}  // namespace morvellan::command_table
