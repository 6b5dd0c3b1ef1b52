#include "commands/register.h"

#include "commands/agents.h"
#include "commands/attachments.h"
#include "commands/backgrounds.h"
#include "commands/chats.h"
#include "commands/computer.h"
#include "commands/files.h"
#include "commands/git.h"
#include "commands/imports.h"
#include "commands/logs.h"
#include "commands/mcp.h"
#include "commands/messages.h"
#include "commands/models.h"
#include "commands/paths.h"
#include "commands/projects.h"
#include "commands/scheduled.h"
#include "commands/settings.h"
#include "commands/skills.h"
#include "commands/terminals.h"
#include "commands/updates.h"
#include "commands/usage.h"

namespace morvellan::commands {

morvellan_server::Status register_commands(command_table::CommandTable& table) {
    MV_TRY(register_agent_commands(table));
    MV_TRY(register_attachment_commands(table));
    MV_TRY(register_background_commands(table));
    MV_TRY(register_chat_commands(table));
    MV_TRY(register_computer_commands(table));
    MV_TRY(register_file_commands(table));
    MV_TRY(register_git_commands(table));
    MV_TRY(register_import_commands(table));
    MV_TRY(register_mcp_commands(table));
    MV_TRY(register_message_commands(table));
    MV_TRY(register_model_commands(table));
    MV_TRY(register_path_commands(table));
    MV_TRY(register_project_commands(table));
    MV_TRY(register_scheduled_commands(table));
    MV_TRY(register_settings_commands(table));
    MV_TRY(register_skill_commands(table));
    MV_TRY(register_terminal_commands(table));
    MV_TRY(register_update_commands(table));
    MV_TRY(register_usage_commands(table));
    return register_log_commands(table);
}

}  // namespace morvellan::commands
