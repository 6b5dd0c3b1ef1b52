// The search the line readers run before they read a line: most lines of another tool's JSON lines
// are of types never read, and a search costs far less than a walk.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace morvellan_server::import {

// How many bytes the search looks at in one step.
enum class SearchWidth : std::uint8_t { One, Sixteen, ThirtyTwo };

// The widest step this processor takes, found once.
SearchWidth widest_search();

// Whether the line may hold a "type" member whose value is one of `quoted` (each written with its
// quotes, as "\"user\"", and holding no slash, which "\/" could also spell): true where `"type"`,
// white space, a colon, white space and one of them stand, or where a backslash stands before a
// 'u', since such an escape could spell either. False means no parse of the line finds one. An
// escaped backslash before a 'u' is a false alarm, which costs only a walk.
bool may_name_type(std::string_view line, std::span<const std::string_view> quoted);

// The same search in steps of `width`, which the processor must have; every width answers alike.
bool may_name_type(std::string_view line, std::span<const std::string_view> quoted, SearchWidth width);

}  // namespace morvellan_server::import
