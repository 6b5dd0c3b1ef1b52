#include "provider/mcp/reply_reader.h"

#include <string>

#include "json/value.h"
#include "system/line_reader.h"

namespace morvellan_server::provider::mcp {
namespace {

bool is_reply(const json::Value& value, std::int64_t id) {
    if (!value.is_object()) return false;
    const auto found = value.find("id");
    return found != value.end() && found->is_number_integer() && found->get<std::int64_t>() == id;
}

}  // namespace

void read_reply(system::process::Fd out, std::int64_t id, system::channel::Channel<json::Value>& replies) {
    system::LineReader reader(out.get());
    std::string line;
    // A last line may end with the output rather than a line break: the reader gives it as a line.
    while (reader.next(line) == system::LineReader::Got::Line) {
        auto value = json::parse(line);
        if (value && is_reply(*value, id)) {
            replies.send(std::move(*value));
            break;
        }
    }
    out.reset();
    replies.close();
}

}  // namespace morvellan_server::provider::mcp
