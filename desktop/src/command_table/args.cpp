#include "command_table/args.h"

#include <charconv>
#include <cstdint>

#include "json/reader.h"
#include "json/value.h"

namespace morvellan::command_table {

namespace json = morvellan_server::json;

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::optional<std::uint32_t> channel_id(std::string_view text) {
    if (!text.starts_with(kChannelPrefix)) return std::nullopt;
    text.remove_prefix(kChannelPrefix.size());
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += cause;
    return out;
}

Arguments::Arguments(const Call& call) : call_(call) {
    const auto* text = std::get_if<std::string>(&call.arguments);
    if (!text) {
        bytes_ = true;
        return;
    }
    json::Reader r(*text);
    if (r.peek() != '{') {
        r.invalid_type("a map");
        broken_ = r.error();
        return;
    }
    if (!r.begin_object()) {
        broken_ = r.error();
        return;
    }
    std::string_view name;
    while (r.next_key(name)) {
        std::string key(name);
        if (!r.read_colon()) break;
        r.peek();
        const std::size_t start = r.position();
        if (!r.skip_value()) break;
        members_.emplace_back(std::move(key), std::string_view(*text).substr(start, r.position() - start));
    }
    if (!r.failed()) r.finish();  // one object and nothing after it
    if (r.failed()) {
        broken_ = r.error();
        members_.clear();
    }
}

Result<std::optional<std::string_view>> Arguments::member(std::string_view key) const {
    if (bytes_) {
        return Error{invalid_args(key, call_.command,
                                  "command " + call_.command + " expected a value for key " + std::string(key) +
                                      " but the IPC call used a bytes payload")};
    }
    if (!broken_.empty()) return Error{invalid_args(key, call_.command, broken_)};
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        if (it->first == key) return std::optional<std::string_view>(it->second);
    }
    return std::optional<std::string_view>();
}

namespace detail {

Error missing_key(const Call& call, std::string_view key) {
    return Error{
        invalid_args(key, call.command, "command " + call.command + " missing required key " + std::string(key))};
}

bool is_null(std::string_view member) { return member == "null"; }

Result<json::Value> parse_member(const Call& call, std::string_view key, std::string_view member) {
    return MV_TRY_WITH(json::parse(member), [&](Error e) { return Error{invalid_args(key, call.command, e.message)}; });
}

}  // namespace detail

Result<Channel> ArgReader<Channel>::read(const Arguments& args, std::string_view key) {
    const Call& call = args.call();
    const std::optional<std::string_view> member = MV_TRY(args.member(key));
    if (!member) return detail::missing_key(call, key);
    const json::Value value = MV_TRY(detail::parse_member(call, key, *member));
    if (!value.is_string()) return Error{invalid_args(key, call.command, json::invalid_type(value, "a string"))};
    const auto& text = value.get_ref<const std::string&>();
    const std::optional<std::uint32_t> id = channel_id(text);
    if (!id) {
        return Error{"invalid channel value `" + text + "`, expected a string in the `" + std::string(kChannelPrefix) +
                     "ID` format"};
    }
    return Channel(*id, call.view.page);
}

}  // namespace morvellan::command_table
