#include "commands/messages.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_table/path_text.h"
#include "commands/support/blocking.h"
#include "commands/support/command_file.h"
#include "logging/log.h"
#include "orchestration/messages/queue/queue.h"
#include "orchestration/messages/send/send.h"
#include "settings/permissions.h"
#include "types/approval.h"
#include "types/attachment.h"
#include "types/message.h"

namespace morvellan::commands {

namespace send = morvellan_server::orchestration::messages::send;
namespace queue = morvellan_server::orchestration::messages::queue;

namespace {

constexpr std::string_view kLogTarget = "morvellan::commands";

auto server() { return state<ms::Server>("server"); }

}  // namespace

ms::Status register_message_commands(command_table::CommandTable& table) {
    // send_message, steer_queued and resume_queued are tasks: the table runs them on the pool.
    MV_TRY(table.set_body(
        "send_message",
        handler(server(), arg<Text>("threadId"), arg<Text>("text"), arg<command_table::AttachedFiles>("attachments"),
                arg<bool>("queue"),
                [](ServerRef s, Text thread, Text text, command_table::AttachedFiles attached, bool queued) {
                    return support::run_blocking([s, thread = std::move(thread), text = std::move(text),
                                                  attachments = std::move(attached.list), queued]() mutable {
                        return send::send_message(s->message_services(), std::move(thread), std::move(text),
                                                  std::move(attachments), queued);
                    });
                })));
    // A task: clearing the goal writes to the store and may send a message to the agent.
    MV_TRY(table.set_body("stop_goal", handler(server(), arg<Text>("threadId"),
                                               [](ServerRef s, const Text& thread) { return s->clear_goal(thread); })));
    MV_TRY(table.set_body("cancel_turn", handler(server(), arg<Text>("threadId"), [](ServerRef s, const Text& thread) {
                              send::cancel_turn(s->message_services(), thread);
                          })));
    MV_TRY(table.set_body("edit_queued", handler(server(), arg<Text>("threadId"), arg<Text>("messageId"),
                                                 arg<Text>("text"), arg<command_table::AttachedFiles>("attachments"),
                                                 [](ServerRef s, const Text& thread, const Text& message, Text text,
                                                    command_table::AttachedFiles attached) {
                                                     return queue::edit_queued(s->turn_services(), thread, message,
                                                                               std::move(text),
                                                                               std::move(attached.list));
                                                 })));
    MV_TRY(table.set_body("remove_queued", handler(server(), arg<Text>("threadId"), arg<Text>("messageId"),
                                                   [](ServerRef s, const Text& thread, const Text& message) {
                                                       return queue::remove_queued(s->turn_services(), thread, message);
                                                   })));
    MV_TRY(table.set_body("steer_queued", handler(server(), arg<Text>("threadId"), arg<Text>("messageId"),
                                                  [](ServerRef s, const Text& thread, const Text& message) {
                                                      return queue::steer_queued(s->turn_services(), thread, message);
                                                  })));
    // Immediate: the answer is delivered without waiting on the agent.
    MV_TRY(table.set_body(
        "respond_approval",
        handler(server(), arg<Text>("threadId"), arg<Text>("approvalId"), arg<bool>("allow"),
                arg<std::optional<ms::types::Answers>>("answers"), arg<std::optional<ms::settings::RuleRef>>("rule"),
                [](ServerRef s, const Text& thread, const Text& approval, bool allow,
                   std::optional<ms::types::Answers> answers, std::optional<ms::settings::RuleRef> rule) {
                    return s->respond_approval(thread, approval, allow,
                                               answers ? std::move(*answers) : ms::types::Answers{}, std::move(rule));
                })));
    // A task: saving the secret writes to the disk. Logged by its name only: no argument is.
    MV_TRY(table.set_body(
        "answer_secret",
        handler(server(), arg<Text>("threadId"), arg<Text>("approvalId"), arg<std::optional<Text>>("secret"),
                [](ServerRef s, const Text& thread, const Text& approval, std::optional<Text> secret) {
                    ms::logging::info(kLogTarget, "answer_secret");
                    return s->answer_secret(thread, approval, std::move(secret));
                })));
    // Immediate: the run goes on a thread of its own, so the answer comes at once.
    MV_TRY(table.set_body("run_checks", handler(server(), arg<Text>("threadId"), arg<Text>("messageId"),
                                                [](ServerRef s, const Text& thread, const Text& message) {
                                                    return s->run_checks(thread, message);
                                                })));
    // Immediate: a job's stop or one line to the agent.
    MV_TRY(table.set_body("stop_subagent", handler(server(), arg<Text>("threadId"), arg<Text>("toolId"),
                                                   [](ServerRef s, const Text& thread, const Text& tool) {
                                                       return s->stop_subagent(thread, tool);
                                                   })));
    return table.set_body("resume_queued",
                          handler(server(), arg<Text>("threadId"), [](ServerRef s, const Text& thread) {
                              return queue::resume_queued(s->turn_services(), thread);
                          }));
}

}  // namespace morvellan::commands
