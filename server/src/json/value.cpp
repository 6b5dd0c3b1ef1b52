#include "json/value.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <type_traits>
#include <vector>

#include "json/text.h"

namespace morvellan_server::json {

namespace {

template <class V>
bool read_any(Reader& r, V& out);

using OrderedMembers = OrderedValue::object_t::Container;

// Finds an ordered object's members by name: below a few members by walking them, above through
// an open-addressing table of positions (positions, not pointers, since the list grows).
class MemberIndex {
public:
    std::optional<std::size_t> find(const OrderedMembers& members, std::string_view name) {
        if (members.size() < kIndexedFrom) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members[i].first == name) return i;
            }
            return std::nullopt;
        }
        if (slots_.empty()) {
            for (std::size_t i = 0; i < members.size(); ++i) add(members, i);
        }
        const std::size_t hash = std::hash<std::string_view>{}(name);
        for (std::size_t at = hash & mask(); slots_[at] != 0; at = (at + 1) & mask()) {
            const std::size_t i = slots_[at] - 1;
            if (hashes_[i] == hash && members[i].first == name) return i;
        }
        return std::nullopt;
    }

    // After the member at `position` was appended.
    void added(const OrderedMembers& members, std::size_t position) {
        if (!slots_.empty()) add(members, position);
    }

private:
    static constexpr std::size_t kIndexedFrom = 16;

    std::size_t mask() const { return slots_.size() - 1; }

    void add(const OrderedMembers& members, std::size_t position) {
        hashes_.push_back(std::hash<std::string_view>{}(members[position].first));
        if (hashes_.size() * 2 > slots_.size()) {
            slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
            for (std::size_t i = 0; i < hashes_.size(); ++i) place(i);
        } else {
            place(position);
        }
    }

    void place(std::size_t position) {
        std::size_t at = hashes_[position] & mask();
        while (slots_[at] != 0) at = (at + 1) & mask();
        slots_[at] = position + 1;
    }

    std::vector<std::size_t> slots_;   // position + 1, 0 for a free slot
    std::vector<std::size_t> hashes_;  // by position
};

// Members in the order met; a repeated name keeps its first place and takes the later value. The
// members are appended to the object's list directly: its own insertion walks the whole list per
// name, which makes a wide object cost the square of its size.
bool read_ordered_members(Reader& r, OrderedValue& out) {
    out = OrderedValue::object();
    auto& members = static_cast<OrderedMembers&>(out.get_ref<OrderedValue::object_t&>());
    MemberIndex index;
    std::string_view key;
    while (r.next_key(key)) {
        std::string name(key);
        if (!r.read_colon()) return false;
        OrderedValue member;
        if (!read_any(r, member)) return false;
        if (const auto at = index.find(members, name)) {
            members[*at].second = std::move(member);
            continue;
        }
        members.emplace_back(std::move(name), std::move(member));
        index.added(members, members.size() - 1);
    }
    return !r.failed();
}

template <class V>
bool read_any(Reader& r, V& out) {
    const char c = r.peek();
    switch (c) {
        case '{': {
            if (!r.begin_object()) return false;
            if constexpr (std::is_same_v<V, OrderedValue>) {
                return read_ordered_members(r, out);
            } else {
                out = V::object();
                std::string_view key;
                std::string name;
                while (r.next_key(key)) {
                    name.assign(key);
                    if (!r.read_colon()) return false;
                    V member;
                    if (!read_any(r, member)) return false;
                    out[name] = std::move(member);
                }
                return !r.failed();
            }
        }
        case '[': {
            if (!r.begin_array()) return false;
            out = V::array();
            while (r.next_element()) {
                out.push_back(V());
                if (!read_any(r, out.back())) return false;
            }
            return !r.failed();
        }
        case '"': {
            std::string_view s;
            if (!r.read_string(s)) return false;
            out = std::string(s);
            return true;
        }
        case 't':
        case 'f': {
            bool b;
            if (!r.read_bool(b)) return false;
            out = b;
            return true;
        }
        case 'n':
            if (!r.read_null()) return false;
            out = nullptr;
            return true;
        case 0: return r.fail("EOF while parsing a value");
        default: {
            if (c != '-' && !(c >= '0' && c <= '9')) return r.fail_peeked("expected value");
            Number n;
            if (!r.read_number(n, "a number")) return false;
            if (n.kind == Number::Kind::Unsigned)
                out = n.u;
            else if (n.kind == Number::Kind::Signed)
                out = n.i;
            else
                out = n.f;
            return true;
        }
    }
}

template <class V>
Result<V> parse_any(std::string_view text) {
    Reader r(text);
    V out;
    if (!read_any(r, out) || !r.finish()) return Error{r.error()};
    return out;
}

template <class V>
void write_any(Writer& w, const V& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: w.null(); break;
        case nlohmann::json::value_t::boolean: w.boolean(v.template get<bool>()); break;
        case nlohmann::json::value_t::number_unsigned: w.number(v.template get<std::uint64_t>()); break;
        case nlohmann::json::value_t::number_integer: w.number(v.template get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_float: w.number(v.template get<double>()); break;
        case nlohmann::json::value_t::string: w.string(v.template get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::binary: w.null(); break;
        case nlohmann::json::value_t::array:
            w.begin_array();
            for (const auto& e : v) write_any(w, e);
            w.end_array();
            break;
        case nlohmann::json::value_t::object:
            w.begin_object();
            for (auto it = v.begin(); it != v.end(); ++it) {
                w.key(it.key());
                write_any(w, it.value());
            }
            w.end_object();
            break;
    }
}

// Two blanks per level, one member or element per line, a blank after each colon; empty
// containers stay "{}" and "[]"; scalars in the compact writer's form.
template <class V>
void write_pretty(std::string& out, const V& v, std::size_t depth) {
    const bool object = v.is_object();
    if ((!object && !v.is_array()) || v.empty()) {
        Writer w(out);
        write_any(w, v);
        return;
    }
    out.push_back(object ? '{' : '[');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('\n');
        out.append(2 * (depth + 1), ' ');
        if (object) {
            append_quoted(out, it.key());
            out += ": ";
        }
        write_pretty(out, *it, depth + 1);
    }
    out.push_back('\n');
    out.append(2 * depth, ' ');
    out.push_back(object ? '}' : ']');
}

}  // namespace

std::string pretty_text(const Value& value) {
    std::string out;
    write_pretty(out, value, 0);
    return out;
}

std::string pretty_text(const OrderedValue& value) {
    std::string out;
    write_pretty(out, value, 0);
    return out;
}

Result<Value> parse(std::string_view text) { return parse_any<Value>(text); }
Result<OrderedValue> parse_ordered(std::string_view text) { return parse_any<OrderedValue>(text); }
bool read_value(Reader& reader, Value& out) { return read_any(reader, out); }
bool read_value(Reader& reader, OrderedValue& out) { return read_any(reader, out); }
void write_value(Writer& writer, const Value& value) { write_any(writer, value); }
void write_value(Writer& writer, const OrderedValue& value) { write_any(writer, value); }

std::string write_text(const Value& value) {
    Writer w;
    write_any(w, value);
    return w.take();
}

std::string write_text(const OrderedValue& value) {
    Writer w;
    write_any(w, value);
    return w.take();
}

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: return "null";
        case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Value::value_t::number_float: return describe_float(v.get<double>());
        case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
        case Value::value_t::binary: return "byte array";
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
    }
    return "value";
}

std::string invalid_type(const Value& found, std::string_view expected) {
    std::string m = "invalid type: ";
    m += describe(found);
    m += ", expected ";
    m += expected;
    return m;
}

}  // namespace morvellan_server::json
