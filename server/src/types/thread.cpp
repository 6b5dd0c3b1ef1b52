#include "types/thread.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_RECORD(ThreadParent) {
    static const auto d =
        json::record<ThreadParent>("ThreadParent", {
                                                       json::required<&ThreadParent::threadId>("threadId"),
                                                       json::required<&ThreadParent::toolId>("toolId"),
                                                   });
    return d;
}

MV_JSON_RECORD(ProviderSlashCommand) {
    static const auto d = json::record<ProviderSlashCommand>(
        "ProviderSlashCommand", {
                                    json::required<&ProviderSlashCommand::name>("name"),
                                    json::optional_defaulted<&ProviderSlashCommand::description>("description"),
                                });
    return d;
}

// Every member is written; those up to `messages` need their element in the array form.
MV_JSON_RECORD(Thread) {
    static const auto d =
        json::record<Thread>("Thread", {
                                           json::required<&Thread::id>("id"),
                                           json::optional<&Thread::projectId>("projectId"),
                                           json::required<&Thread::title>("title"),
                                           json::required<&Thread::agent>("agent"),
                                           json::optional<&Thread::model>("model"),
                                           json::defaulted<&Thread::accessMode>("accessMode"),
                                           json::optional<&Thread::effort>("effort"),
                                           json::optional<&Thread::compactWindow>("compactWindow"),
                                           json::optional<&Thread::background>("background"),
                                           json::optional<&Thread::sessionId>("sessionId"),
                                           json::required<&Thread::createdAt>("createdAt"),
                                           json::required<&Thread::messages>("messages"),
                                           json::optional_defaulted<&Thread::goal>("goal"),
                                           json::optional_defaulted<&Thread::folderId>("folderId"),
                                           json::optional_defaulted<&Thread::archivedAt>("archivedAt"),
                                           json::optional_defaulted<&Thread::parent>("parent"),
                                           json::defaulted<&Thread::planMode>("planMode"),
                                           json::defaulted<&Thread::slashCommands>("slashCommands"),
                                           json::optional_defaulted<&Thread::importedFrom>("importedFrom"),
                                           json::defaulted<&Thread::contextPending>("contextPending"),
                                           json::optional_defaulted<&Thread::role>("role"),
                                           json::defaulted<&Thread::favorite>("favorite"),
                                           json::defaulted<&Thread::pinned>("pinned"),
                                       });
    return d;
}

Result<std::vector<Thread>> threads_from_json(std::string_view text) {
    return json::from_text<std::vector<Thread>>(text);
}

}  // namespace morvellan_server::types
