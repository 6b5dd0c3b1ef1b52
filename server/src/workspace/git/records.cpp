// The JSON forms of the workspace's records.
#include "json/record.h"
#include "workspace/git.h"

namespace morvellan_server::workspace::git {

MV_JSON_RECORD(GitFileChange) {
    static const auto d =
        json::record<GitFileChange>("GitFileChange", {
                                                         json::required<&GitFileChange::path>("path"),
                                                         json::required<&GitFileChange::status>("status"),
                                                         json::required<&GitFileChange::additions>("additions"),
                                                         json::required<&GitFileChange::deletions>("deletions"),
                                                         json::required<&GitFileChange::staged>("staged"),
                                                     });
    return d;
}

MV_JSON_RECORD(ProjectChanges) {
    static const auto d =
        json::record<ProjectChanges>("ProjectChanges", {
                                                           json::required<&ProjectChanges::projectId>("projectId"),
                                                           json::required<&ProjectChanges::paths>("paths"),
                                                           json::optional<&ProjectChanges::branch>("branch"),
                                                           json::optional<&ProjectChanges::changes>("changes"),
                                                       });
    return d;
}

MV_JSON_ENUM(FileChangeState) {
    static const auto d = json::enumeration<FileChangeState>({
        {"uncommitted", FileChangeState::Uncommitted},
        {"committed", FileChangeState::Committed},
        {"reverted", FileChangeState::Reverted},
        {"deleted", FileChangeState::Deleted},
        {"unchanged", FileChangeState::Unchanged},
    });
    return d;
}

MV_JSON_RECORD(TurnFileChange) {
    static const auto d =
        json::record<TurnFileChange>("TurnFileChange", {
                                                           json::required<&TurnFileChange::path>("path"),
                                                           json::required<&TurnFileChange::additions>("additions"),
                                                           json::required<&TurnFileChange::deletions>("deletions"),
                                                           json::required<&TurnFileChange::state>("state"),
                                                       });
    return d;
}

}  // namespace morvellan_server::workspace::git
