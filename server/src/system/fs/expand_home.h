// Path texts typed by a user or written by an agent, made absolute and normalised.
#pragma once

#include <filesystem>
#include <string_view>

namespace morvellan_server::system::fs {

// Trims white space, expands a leading "~/" with HOME, joins a relative path onto the base and
// drops "." and ".." lexically. Never touches the file system and never keeps the result inside
// the base: callers that must do that check the result themselves.
std::filesystem::path expand_home(const std::filesystem::path& base, std::string_view text);

}  // namespace morvellan_server::system::fs
