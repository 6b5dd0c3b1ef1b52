// Reading the arguments the model wrote: texts, numbers, flags, lists and paths.
#include "harness/tools/dispatch/internal/arguments.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "harness/tools/dispatch.h"
#include "json/lenient.h"
#include "system/fs/expand_home.h"
#include "utf8/space.h"

namespace morvellan_server::harness::tools::dispatch {

Result<std::filesystem::path> path_arg(const json::Value& arguments, const std::filesystem::path& working_folder) {
    const std::string* text = json::lenient::text(arguments, "path");
    if (text == nullptr || utf8::trim_space(*text).empty()) return fail("path is required");
    return system::fs::expand_home(working_folder, *text);
}

Result<std::string> required_text(const json::Value& arguments, std::string_view name) {
    const std::string* text = json::lenient::text(arguments, name);
    if (text == nullptr) return fail(std::string(name) + " is required");
    return *text;
}

namespace internal {

std::optional<std::int32_t> whole_number(const json::Value& arguments, std::string_view name) {
    const json::Value* member = json::lenient::member(arguments, name);
    if (member == nullptr) return std::nullopt;
    std::int64_t value = 0;
    if (member->is_number_unsigned()) {
        const auto unsigned_value = member->get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        value = static_cast<std::int64_t>(unsigned_value);
    } else if (member->is_number_integer()) {
        value = member->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

std::uint64_t count_or(const json::Value& arguments, std::string_view name, std::uint64_t fallback) {
    return json::lenient::count(arguments, name).value_or(fallback);
}

bool flag(const json::Value& arguments, std::string_view name) { return json::lenient::is_true(arguments, name); }

std::vector<std::string> texts(const json::Value& arguments, std::string_view name) {
    std::vector<std::string> out;
    const json::Value* member = json::lenient::member(arguments, name);
    if (member == nullptr || !member->is_array()) return out;
    for (const json::Value& element : *member)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

std::filesystem::path path_or_folder(const json::Value& arguments, const std::filesystem::path& working_folder) {
    auto path = path_arg(arguments, working_folder);
    return path ? std::move(path).value() : working_folder;
}

}  // namespace internal
}  // namespace morvellan_server::harness::tools::dispatch
