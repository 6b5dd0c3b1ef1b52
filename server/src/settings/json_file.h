// Reading JSON files that have a default: an unreadable file gives the default quietly, an
// unparsable one is kept aside as ".bad" with a warning.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace morvellan_server::settings {

// The whole file when it can be read and is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Copies the bytes to the path with ".bad" appended and logs the warning that the file is not
// valid JSON.
void keep_unparsable(const std::filesystem::path& path, std::string_view bytes, std::string_view parse_error);

template <class T>
T read_json_file(const std::filesystem::path& path) {
    const std::optional<std::string> text = read_utf8_file(path);
    if (!text) return T{};
    Result<T> value = json::from_text<T>(*text);
    if (value) return std::move(value).value();
    keep_unparsable(path, *text, value.error());
    return T{};
}

}  // namespace morvellan_server::settings
