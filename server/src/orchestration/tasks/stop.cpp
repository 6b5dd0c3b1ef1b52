// The server's stop of a subagent or command behind a tool call.
#include "orchestration/tasks/subagents.h"
#include "server.h"

namespace morvellan_server {

Status Server::stop_subagent(std::string_view chat_id, std::string_view tool_id) {
    return orchestration::tasks::subagents::stop_background_task(turns, chat_id, tool_id);
}

}  // namespace morvellan_server
