#include "provider/claude/cli/internal/json_files.h"

#include "settings/json_file.h"

namespace morvellan_server::provider::claude::cli::internal {

std::optional<json::Value> read_json_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    auto text = settings::read_utf8_file(path);
    if (!text) return std::nullopt;
    auto value = json::parse(*text);
    if (!value) return std::nullopt;
    return std::move(value).value();
}

const json::Value* member_at(const json::Value& value, std::initializer_list<std::string_view> names) {
    const json::Value* at = &value;
    for (std::string_view name : names) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(name);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

std::optional<std::uint64_t> as_unsigned(const json::Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

}  // namespace morvellan_server::provider::claude::cli::internal
