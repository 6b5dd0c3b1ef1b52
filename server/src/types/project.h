// Where chats live: the projects the user added and the folders of a project's chat list.
#pragma once

#include <string>

#include "json/declare.h"

namespace morvellan_server::types {

// A folder on disk that the user added.
struct Project {
    std::string id;
    std::string name;
    std::string path;
    bool operator==(const Project&) const = default;
};
MV_JSON_RECORD(Project);

// A named group of one project's chats in the sidebar; its position belongs to the store.
struct Folder {
    std::string id;
    std::string projectId;
    std::string name;
    bool operator==(const Folder&) const = default;
};
MV_JSON_RECORD(Folder);

}  // namespace morvellan_server::types
