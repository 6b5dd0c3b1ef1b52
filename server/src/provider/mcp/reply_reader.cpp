#include "provider/mcp/reply_reader.h"

#include <string>
#include <string_view>

#include "json/value.h"

namespace morvellan_server::provider::mcp {
namespace {

constexpr std::size_t kReadBuffer = 8192;

bool is_reply(const json::Value& value, std::int64_t id) {
    if (!value.is_object()) return false;
    const auto found = value.find("id");
    return found != value.end() && found->is_number_integer() && found->get<std::int64_t>() == id;
}

}  // namespace

void read_reply(system::process::Fd out, std::int64_t id, system::channel::Channel<json::Value>& replies) {
    std::string pending;
    char buffer[kReadBuffer];
    bool found = false;
    while (!found) {
        auto got = system::process::read_some(out, buffer, sizeof buffer);
        if (!got || *got == 0) break;
        pending.append(buffer, *got);
        // Only the bytes just read can hold a new line end.
        std::size_t start = 0;
        std::size_t end = pending.find('\n', pending.size() - *got);
        while (end != std::string::npos) {
            auto value = json::parse(std::string_view(pending).substr(start, end - start));
            if (value && is_reply(*value, id)) {
                replies.send(std::move(*value));
                found = true;
                break;
            }
            start = end + 1;
            end = pending.find('\n', start);
        }
        pending.erase(0, start);
    }
    // A last line may end with the output rather than a line break.
    if (!found && !pending.empty()) {
        auto value = json::parse(pending);
        if (value && is_reply(*value, id)) replies.send(std::move(*value));
    }
    out.reset();
    replies.close();
}

}  // namespace morvellan_server::provider::mcp
