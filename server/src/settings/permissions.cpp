#include "settings/permissions.h"

#include <cstdio>

#include "json/record.h"
#include "json/text.h"

namespace morvellan_server::settings {

MV_JSON_ENUM(Effect) {
    static const auto d = json::enumeration<Effect>({
        {"allow", Effect::Allow},
        {"ask", Effect::Ask},
        {"deny", Effect::Deny},
    });
    return d;
}

std::string_view text(Effect effect) { return json::text_of(effect); }

MV_JSON_RECORD(PermissionRule) {
    static const auto d =
        json::record<PermissionRule>("PermissionRule", {
                                                           json::required<&PermissionRule::id>("id"),
                                                           json::required<&PermissionRule::kind>("kind"),
                                                           json::required<&PermissionRule::pattern>("pattern"),
                                                           json::required<&PermissionRule::effect>("effect"),
                                                       });
    return d;
}

MV_JSON_RECORD(ScopeRules) {
    static const auto d = json::record<ScopeRules>("ScopeRules", {
                                                                     json::defaulted<&ScopeRules::defaults>("defaults"),
                                                                     json::defaulted<&ScopeRules::rules>("rules"),
                                                                 });
    return d;
}

MV_JSON_RECORD(PermissionSettings) {
    static const auto d = json::record<PermissionSettings>(
        "PermissionSettings", {
                                  json::defaulted<&PermissionSettings::everywhere>("everywhere"),
                                  json::defaulted<&PermissionSettings::chats>("chats"),
                                  json::defaulted<&PermissionSettings::projects>("projects"),
                                  json::defaulted<&PermissionSettings::seeded>("seeded"),
                              });
    return d;
}

}  // namespace morvellan_server::settings

namespace morvellan_server::json {

namespace {

using settings::PermissionScope;

enum class ScopeTag : std::uint8_t { Everywhere, Chats, Project };
MV_JSON_ENUM(ScopeTag) {
    static const auto d = json::enumeration<ScopeTag>({
        {"everywhere", ScopeTag::Everywhere},
        {"chats", ScopeTag::Chats},
        {"project", ScopeTag::Project},
    });
    return d;
}

constexpr std::string_view kScopeName = "adjacently tagged enum PermissionScope";

PermissionScope make_scope(ScopeTag tag, std::optional<std::string>& id) {
    switch (tag) {
        case ScopeTag::Everywhere: return settings::EverywhereScope{};
        case ScopeTag::Chats: return settings::ChatsScope{};
        case ScopeTag::Project: break;
    }
    return settings::ProjectScope{std::move(*id)};
}

// What the two scopes that carry nothing expect as their content.
std::string unit_variant(ScopeTag tag) {
    return tag == ScopeTag::Everywhere ? "unit variant PermissionScope::Everywhere"
                                       : "unit variant PermissionScope::Chats";
}

// The content of a tag: the project's id, or null for the two scopes that carry nothing.
bool read_content(Reader& r, ScopeTag tag, std::optional<std::string>& id) {
    if (tag == ScopeTag::Project) return Codec<std::string>::read(r, id.emplace());
    if (r.peek() == 'n') return r.read_null();
    return r.invalid_type(unit_variant(tag));
}

bool content_from_value(const Value& v, ScopeTag tag, std::optional<std::string>& id, std::string& err) {
    if (tag == ScopeTag::Project) return Codec<std::string>::from_value(v, id.emplace(), err);
    if (v.is_null()) return true;
    err = invalid_type(v, unit_variant(tag));
    return false;
}

bool tag_from_name(std::string_view name, ScopeTag& tag, std::string& err) {
    int i = 0;
    if (!enum_from_name(name, json_enum(static_cast<const ScopeTag*>(nullptr)), i, err)) return false;
    tag = static_cast<ScopeTag>(i);
    return true;
}

}  // namespace

bool Codec<PermissionScope>::read(Reader& r, PermissionScope& out) {
    const char c = r.peek();
    std::optional<std::string> id;
    std::string err;
    if (c == '{') {
        if (!r.begin_object()) return false;
        std::optional<ScopeTag> tag;
        std::optional<Value> held;  // a projectId that came before the tag
        bool content = false;
        std::string_view key;
        while (r.next_key(key)) {
            if (key == "type") {
                if (tag) return r.fail(duplicate_field("type"));
                if (!r.read_colon() || !Codec<ScopeTag>::read(r, tag.emplace())) return false;
                if (held && !content_from_value(*held, *tag, id, err)) return r.fail(err);
            } else if (key == "projectId") {
                if (content) return r.fail(duplicate_field("projectId"));
                content = true;
                if (!r.read_colon()) return false;
                if (tag ? !read_content(r, *tag, id) : !read_value(r, held.emplace())) return false;
            } else if (!r.read_colon() || !r.skip_value()) {
                return false;
            }
        }
        if (r.failed()) return false;
        if (!tag) return r.fail(missing_field("type"));
        if (*tag == ScopeTag::Project && !id) return r.fail(missing_field("projectId"));
        out = make_scope(*tag, id);
        return true;
    }
    if (c == '[') {
        if (!r.begin_array()) return false;
        if (!r.next_element()) return r.failed() ? false : r.fail(invalid_length(0, kScopeName));
        if (r.peek() != '"') return r.invalid_type("variant identifier");
        std::string name;
        ScopeTag tag{};
        if (!r.read_string(name)) return false;
        if (!tag_from_name(name, tag, err)) return r.fail(err);
        if (!r.next_element()) return r.failed() ? false : r.fail(invalid_length(1, kScopeName));
        if (!read_content(r, tag, id)) return false;
        if (r.next_element()) return r.fail_peeked("trailing characters");
        if (r.failed()) return false;
        out = make_scope(tag, id);
        return true;
    }
    return r.invalid_type(kScopeName);
}

bool Codec<PermissionScope>::from_value(const Value& v, PermissionScope& out, std::string& err) {
    std::optional<std::string> id;
    ScopeTag tag{};
    if (v.is_object()) {
        const auto t = v.find("type");
        if (t == v.end()) {
            err = missing_field("type");
            return false;
        }
        if (!Codec<ScopeTag>::from_value(*t, tag, err)) return false;
        const auto content = v.find("projectId");
        if (content != v.end() && !content_from_value(*content, tag, id, err)) return false;
        if (tag == ScopeTag::Project && !id) {
            err = missing_field("projectId");
            return false;
        }
        out = make_scope(tag, id);
        return true;
    }
    if (v.is_array()) {
        if (v.empty()) {
            err = invalid_length(0, kScopeName);
            return false;
        }
        if (!v[0].is_string()) {
            err = invalid_type(v[0], "variant identifier");
            return false;
        }
        if (!tag_from_name(v[0].get_ref<const std::string&>(), tag, err)) return false;
        if (v.size() < 2) {
            err = invalid_length(1, kScopeName);
            return false;
        }
        if (!content_from_value(v[1], tag, id, err)) return false;
        if (v.size() > 2) {
            err = invalid_length(v.size(), "fewer elements in array");
            return false;
        }
        out = make_scope(tag, id);
        return true;
    }
    err = invalid_type(v, kScopeName);
    return false;
}

namespace {

ScopeTag tag_of(const PermissionScope& v) { return static_cast<ScopeTag>(v.index()); }

}  // namespace

void Codec<PermissionScope>::write(Writer& w, const PermissionScope& v) {
    w.begin_object();
    w.key("type");
    w.string(text_of(tag_of(v)));
    if (const auto* p = std::get_if<settings::ProjectScope>(&v)) {
        w.key("projectId");
        w.string(p->projectId);
    }
    w.end_object();
}

void Codec<PermissionScope>::to_value(const PermissionScope& v, Value& out) {
    out = Value::object();
    out["type"] = std::string(text_of(tag_of(v)));
    if (const auto* p = std::get_if<settings::ProjectScope>(&v)) out["projectId"] = p->projectId;
}

}  // namespace morvellan_server::json
