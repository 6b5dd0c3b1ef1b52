#include "events/server_event.h"

#include <type_traits>

#include "json/record.h"

namespace morvellan_server::events {

MV_JSON_UNION(ServerEvent) {
    static const auto d = json::tagged_union<ServerEvent>(
        "ServerEvent", "type",
        {
            json::alternative<MessageStarted>("messageStarted", "MessageStarted",
                                              {
                                                  json::required<&MessageStarted::message>("message"),
                                              }),
            json::alternative<TextDelta>("textDelta", "TextDelta",
                                         {
                                             json::required<&TextDelta::messageId>("messageId"),
                                             json::required<&TextDelta::text>("text"),
                                         }),
            json::alternative<Thinking>("thinking", "Thinking",
                                        {
                                            json::required<&Thinking::messageId>("messageId"),
                                            json::required<&Thinking::text>("text"),
                                            json::optional_defaulted<&Thinking::startedAt>("startedAt").omit_if_none(),
                                            json::optional_defaulted<&Thinking::endedAt>("endedAt").omit_if_none(),
                                        }),
            json::alternative<ToolStarted>("toolStarted", "ToolStarted",
                                           {
                                               json::required<&ToolStarted::messageId>("messageId"),
                                               json::required<&ToolStarted::tool>("tool"),
                                           }),
            json::alternative<ToolFinished>(
                "toolFinished", "ToolFinished",
                {
                    json::required<&ToolFinished::messageId>("messageId"),
                    json::required<&ToolFinished::toolId>("toolId"),
                    json::required<&ToolFinished::isError>("isError"),
                    json::optional_defaulted<&ToolFinished::output>("output").omit_if_none(),
                }),
            json::alternative<PlanUpdated>("planUpdated", "PlanUpdated",
                                           {
                                               json::required<&PlanUpdated::messageId>("messageId"),
                                               json::required<&PlanUpdated::steps>("steps"),
                                           }),
            json::alternative<FileTouched>("fileTouched", "FileTouched",
                                           {
                                               json::required<&FileTouched::messageId>("messageId"),
                                               json::required<&FileTouched::path>("path"),
                                           }),
            json::alternative<ApprovalRequested>("approvalRequested", "ApprovalRequested",
                                                 {
                                                     json::required<&ApprovalRequested::messageId>("messageId"),
                                                     json::required<&ApprovalRequested::approval>("approval"),
                                                 }),
            json::alternative<ApprovalResolved>(
                "approvalResolved", "ApprovalResolved",
                {
                    json::required<&ApprovalResolved::messageId>("messageId"),
                    json::required<&ApprovalResolved::approvalId>("approvalId"),
                    json::required<&ApprovalResolved::allowed>("allowed"),
                    json::optional_defaulted<&ApprovalResolved::answers>("answers").omit_if_none(),
                    json::optional_defaulted<&ApprovalResolved::rule>("rule").omit_if_none(),
                    json::defaulted<&ApprovalResolved::auto_>("auto").omit_if_false(),
                }),
            json::alternative<SecretResolved>("secretResolved", "SecretResolved",
                                              {
                                                  json::required<&SecretResolved::messageId>("messageId"),
                                                  json::required<&SecretResolved::approvalId>("approvalId"),
                                                  json::required<&SecretResolved::status>("status"),
                                              }),
            json::alternative<GoalUpdated>("goalUpdated", "GoalUpdated",
                                           {
                                               json::optional<&GoalUpdated::goal>("goal"),
                                           }),
            json::alternative<GoalChecking>("goalChecking", "GoalChecking",
                                            {
                                                json::required<&GoalChecking::messageId>("messageId"),
                                            }),
            json::alternative<Compacting>("compacting", "Compacting",
                                          {
                                              json::required<&Compacting::messageId>("messageId"),
                                          }),
            json::alternative<Compacted>("compacted", "Compacted",
                                         {
                                             json::required<&Compacted::messageId>("messageId"),
                                             json::optional<&Compacted::summary>("summary"),
                                         }),
            json::alternative<Retrying>("retrying", "Retrying",
                                        {
                                            json::required<&Retrying::messageId>("messageId"),
                                            json::required<&Retrying::reason>("reason"),
                                            json::required<&Retrying::attempt>("attempt"),
                                            json::required<&Retrying::maxAttempts>("maxAttempts"),
                                        }),
            json::alternative<SlashCommandsUpdated>("slashCommandsUpdated", "SlashCommandsUpdated",
                                                    {
                                                        json::required<&SlashCommandsUpdated::commands>("commands"),
                                                    }),
            json::alternative<RoleChanged>("roleChanged", "RoleChanged",
                                           {
                                               json::optional<&RoleChanged::role>("role"),
                                           }),
            json::alternative<ModelChanged>("modelChanged", "ModelChanged",
                                            {
                                                json::optional<&ModelChanged::model>("model"),
                                            }),
            json::alternative<UsageReported>("usage", "Usage",
                                             {
                                                 json::required<&UsageReported::messageId>("messageId"),
                                                 json::required<&UsageReported::usage>("usage"),
                                             }),
            json::alternative<PlanProposed>("planProposed", "PlanProposed",
                                            {
                                                json::required<&PlanProposed::messageId>("messageId"),
                                                json::required<&PlanProposed::text>("text"),
                                            }),
            json::alternative<MessageCutOff>("messageCutOff", "MessageCutOff",
                                             {
                                                 json::required<&MessageCutOff::messageId>("messageId"),
                                             }),
            json::alternative<Refused>("refused", "Refused",
                                       {
                                           json::required<&Refused::messageId>("messageId"),
                                           json::required<&Refused::refusal>("refusal"),
                                       }),
            json::alternative<MessageQueued>("messageQueued", "MessageQueued",
                                             {
                                                 json::required<&MessageQueued::messageId>("messageId"),
                                                 json::required<&MessageQueued::queued>("queued"),
                                             }),
            json::alternative<MessageSteered>("messageSteered", "MessageSteered",
                                              {
                                                  json::required<&MessageSteered::messageId>("messageId"),
                                              }),
            json::alternative<MessageRemoved>("messageRemoved", "MessageRemoved",
                                              {
                                                  json::required<&MessageRemoved::messageId>("messageId"),
                                              }),
            json::alternative<MessageEdited>("messageEdited", "MessageEdited",
                                             {
                                                 json::required<&MessageEdited::message>("message"),
                                             }),
            json::alternative<BackgroundTaskStarted>("backgroundTaskStarted", "BackgroundTaskStarted",
                                                     {
                                                         json::required<&BackgroundTaskStarted::messageId>("messageId"),
                                                         json::required<&BackgroundTaskStarted::task>("task"),
                                                     }),
            json::alternative<BackgroundTaskUpdated>("backgroundTaskUpdated", "BackgroundTaskUpdated",
                                                     {
                                                         json::required<&BackgroundTaskUpdated::messageId>("messageId"),
                                                         json::required<&BackgroundTaskUpdated::task>("task"),
                                                     }),
            json::alternative<BackgroundTaskEnded>("backgroundTaskEnded", "BackgroundTaskEnded",
                                                   {
                                                       json::required<&BackgroundTaskEnded::messageId>("messageId"),
                                                       json::required<&BackgroundTaskEnded::task>("task"),
                                                   }),
            json::alternative<TurnRecorded>("turnRecorded", "TurnRecorded",
                                            {
                                                json::required<&TurnRecorded::messageId>("messageId"),
                                                json::required<&TurnRecorded::turn>("turn"),
                                            }),
            json::alternative<ChecksRecorded>("checksRecorded", "ChecksRecorded",
                                              {
                                                  json::required<&ChecksRecorded::messageId>("messageId"),
                                                  json::required<&ChecksRecorded::checks>("checks"),
                                              }),
            json::alternative<TurnCompleted>("turnCompleted", "TurnCompleted",
                                             {
                                                 json::required<&TurnCompleted::messageId>("messageId"),
                                                 json::required<&TurnCompleted::status>("status"),
                                                 json::optional<&TurnCompleted::error>("error"),
                                             }),
            json::alternative<ThreadCreated>("threadCreated", "ThreadCreated",
                                             {
                                                 json::required<&ThreadCreated::thread>("thread"),
                                             }),
            json::alternative<ThreadDeleted>("threadDeleted", "ThreadDeleted"),
            json::alternative<TitleUpdated>("titleUpdated", "TitleUpdated",
                                            {
                                                json::required<&TitleUpdated::title>("title"),
                                            }),
        });
    return d;
}

MV_JSON_RECORD(AgentEventPayload) {
    static const auto d = json::record<AgentEventPayload>("AgentEventPayload",
                                                          {
                                                              json::required<&AgentEventPayload::threadId>("threadId"),
                                                              json::required<&AgentEventPayload::event>("event"),
                                                          });
    return d;
}

std::string_view type_of(const ServerEvent& event) {
    return json_union(static_cast<const ServerEvent*>(nullptr)).alternatives[event.index()].text;
}

std::optional<std::string_view> message_id_of(const ServerEvent& event) {
    return std::visit(
        []<class E>(const E& e) -> std::optional<std::string_view> {
            if constexpr (requires { e.messageId; })
                return std::string_view(e.messageId);
            else if constexpr (requires { e.message.id; })
                return std::string_view(e.message.id);
            else
                return std::nullopt;
        },
        event);
}

}  // namespace morvellan_server::events
