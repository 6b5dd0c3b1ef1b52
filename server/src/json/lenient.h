// Reading members of outside programs' JSON where any member may be missing or of another type:
// such a member simply counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace morvellan_server::json::lenient {

// The member, or nullptr when `v` is no object or lacks it.
inline const Value* member(const Value& v, std::string_view name) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

inline const Value& member_or_null(const Value& v, std::string_view name) {
    static const Value null;
    const Value* m = member(v, name);
    return m ? *m : null;
}

inline const std::string* text(const Value& v, std::string_view name) {
    const Value* m = member(v, name);
    return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

inline std::string text_or(const Value& v, std::string_view name, std::string_view fallback) {
    const std::string* t = text(v, name);
    return t ? *t : std::string(fallback);
}

inline std::optional<std::string> text_opt(const Value& v, std::string_view name) {
    const std::string* t = text(v, name);
    return t ? std::optional<std::string>(*t) : std::nullopt;
}

inline bool is_true(const Value& v, std::string_view name) {
    const Value* m = member(v, name);
    return m && m->is_boolean() && m->get<bool>();
}

// A non-negative integer member.
inline std::optional<std::uint64_t> count(const Value& v, std::string_view name) {
    const Value* m = member(v, name);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer() && m->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(m->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace morvellan_server::json::lenient
