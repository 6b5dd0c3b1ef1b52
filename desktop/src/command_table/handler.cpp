#include "command_table/handler.h"

namespace morvellan::command_table {

std::string state_not_managed(std::string_view name, std::string_view command) {
    std::string out = "state not managed for field `";
    out += name;
    out += "` on command `";
    out += command;
    out += "`. You must call `.manage()` before using this command";
    return out;
}

Handler not_available_yet() {
    return [](Call& call) { call.resolver.reject(call.command + " is not available yet"); };
}

}  // namespace morvellan::command_table
