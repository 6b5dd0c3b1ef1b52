#include "types/project.h"

#include "json/record.h"

namespace morvellan_server::types {

MV_JSON_RECORD(Project) {
    static const auto d = json::record<Project>("Project", {
                                                               json::required<&Project::id>("id"),
                                                               json::required<&Project::name>("name"),
                                                               json::required<&Project::path>("path"),
                                                           });
    return d;
}

// Only ever written; the reader exists because every record has one.
MV_JSON_RECORD(Folder) {
    static const auto d = json::record<Folder>("Folder", {
                                                             json::required<&Folder::id>("id"),
                                                             json::required<&Folder::projectId>("projectId"),
                                                             json::required<&Folder::name>("name"),
                                                         });
    return d;
}

}  // namespace morvellan_server::types
