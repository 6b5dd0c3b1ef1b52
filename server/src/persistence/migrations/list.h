// The numbered migrations that build the schema. The list is part of the file format: every
// database records the numbers and names it received, so entries are only ever appended.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace morvellan_server::persistence::migrations {

struct Migration {
    std::uint32_t number;  // its position in the list, from 1
    std::string_view name;
    std::string_view sql;  // one or more statements, run as one batch
};

std::span<const Migration> all();

}  // namespace morvellan_server::persistence::migrations
