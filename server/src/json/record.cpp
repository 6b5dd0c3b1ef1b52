#include "json/record.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>

#include "json/text.h"

namespace morvellan_server::json {

namespace detail {

std::string expected_list(const std::vector<std::string_view>& names) {
    auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
    if (names.empty()) return "nothing";
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

std::string record_name(std::string_view prefix, std::string_view name, std::size_t count) {
    std::string out(prefix);
    out += name;
    if (count == 0) return out;
    out += " with ";
    out += std::to_string(count);
    out += count == 1 ? " element" : " elements";
    return out;
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

}  // namespace detail

RecordDesc record_named(std::string_view name, std::string_view array_name, std::initializer_list<Member> members) {
    return RecordDesc{std::string(name), std::string(array_name), std::vector<Member>(members)};
}

namespace {

// Which members a read has seen; records stay far below this many members.
class Seen {
public:
    explicit Seen(std::size_t n) {
        if (n > kMax) throw std::logic_error("record has too many members");
    }
    bool test(std::size_t i) const { return (bits_[i / 64] >> (i % 64)) & 1; }
    void set(std::size_t i) { bits_[i / 64] |= std::uint64_t{1} << (i % 64); }

private:
    static constexpr std::size_t kMax = 512;
    std::uint64_t bits_[kMax / 64] = {};
};

// Members are usually given in declaration order, so the search starts after the last match.
std::ptrdiff_t find_member(const RecordDesc& d, std::string_view key, std::size_t& hint) {
    const std::size_t n = d.members.size();
    for (std::size_t k = 0; k < n; ++k) {
        // hint is at most n, so one subtraction wraps the index: no division for every key.
        std::size_t i = hint + k;
        if (i >= n) i -= n;
        if (d.members[i].name == key) {
            hint = i + 1;
            return static_cast<std::ptrdiff_t>(i);
        }
    }
    return -1;
}

// The first required member that was not seen, if any.
const Member* first_missing(const RecordDesc& d, const Seen& seen) {
    for (std::size_t i = 0; i < d.members.size(); ++i) {
        if (!seen.test(i) && d.members[i].reading == Reading::Required) return &d.members[i];
    }
    return nullptr;
}

// Absent defaulted members that have a value of their own for that case.
void mark_absent(const RecordDesc& d, const Seen& seen, void* out) {
    for (std::size_t i = 0; i < d.members.size(); ++i) {
        if (!seen.test(i)) d.members[i].mark_absent(out);
    }
}
void mark_absent_from(const RecordDesc& d, std::size_t given, void* out) {
    for (std::size_t i = given; i < d.members.size(); ++i) d.members[i].mark_absent(out);
}

// The array form that ended after `given` elements.
const Member* first_not_defaulted(const RecordDesc& d, std::size_t given, std::size_t& index) {
    for (std::size_t i = given; i < d.members.size(); ++i) {
        if (!d.members[i].defaulted()) {
            index = i;
            return &d.members[i];
        }
    }
    return nullptr;
}

void write_members(Writer& w, const RecordDesc& d, const void* in) {
    for (const auto& m : d.members) {
        if (m.omitted(in)) continue;
        w.key(m.name);
        m.write(w, in);
    }
}

void members_to_value(const RecordDesc& d, const void* in, Value& out) {
    for (const auto& m : d.members) {
        if (m.omitted(in)) continue;
        m.to_value(in, out[std::string(m.name)]);
    }
}

// Members given as names and parsed values; a name given twice is refused.
template <class Pairs>
bool members_from_pairs(const Pairs& pairs, const RecordDesc& d, void* out, std::string& err) {
    Seen seen(d.members.size());
    std::size_t hint = 0;
    for (const auto& [key, value] : pairs) {
        const std::ptrdiff_t i = find_member(d, key, hint);
        if (i < 0) continue;
        if (seen.test(static_cast<std::size_t>(i))) {
            err = duplicate_field(key);
            return false;
        }
        seen.set(static_cast<std::size_t>(i));
        if (!d.members[static_cast<std::size_t>(i)].from_value(value, out, err)) return false;
    }
    if (const Member* m = first_missing(d, seen)) {
        err = missing_field(m->name);
        return false;
    }
    mark_absent(d, seen, out);
    return true;
}

// The elements are read before the length is judged, so a faulty element is what a too long
// array reports. `too_long` names what a longer array should have been.
bool members_from_array(const Value& v, const RecordDesc& d, void* out, std::string& err,
                        const std::string& too_long = "fewer elements in array") {
    const std::size_t n = d.members.size();
    const std::size_t given = std::min(v.size(), n);
    for (std::size_t i = 0; i < given; ++i) {
        if (!d.members[i].from_value(v[i], out, err)) return false;
    }
    if (v.size() > n) {
        err = invalid_length(v.size(), too_long);
        return false;
    }
    std::size_t index = 0;
    if (first_not_defaulted(d, given, index)) {
        err = invalid_length(index, d.array_name);
        return false;
    }
    mark_absent_from(d, given, out);
    return true;
}

// A variant's members given as an array after the tag: a longer array names the count it wanted.
std::string variant_too_long(const RecordDesc& d) {
    const std::size_t n = d.members.size();
    return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

struct ObjectItems {
    const Value& v;
    struct It {
        Value::const_iterator it;
        std::pair<const std::string&, const Value&> operator*() const { return {it.key(), it.value()}; }
        It& operator++() {
            ++it;
            return *this;
        }
        bool operator!=(const It& o) const { return it != o.it; }
    };
    It begin() const { return {v.begin()}; }
    It end() const { return {v.end()}; }
};

std::ptrdiff_t find_name(const EnumDesc& d, std::string_view name) {
    for (const auto& [text, value] : d.names) {
        if (text == name) return value;
    }
    return -1;
}

std::ptrdiff_t find_alternative(const UnionDesc& d, std::string_view text) {
    for (std::size_t i = 0; i < d.alternatives.size(); ++i) {
        if (d.alternatives[i].text == text) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

std::string integer_text(const Number& n) {
    return n.kind == Number::Kind::Unsigned ? std::to_string(n.u) : std::to_string(n.i);
}

bool check_integer(const Number& n, std::string_view name, std::int64_t min, std::uint64_t max, std::string& err) {
    if (n.kind == Number::Kind::Float) {
        err = "invalid type: " + describe_float(n.f) + ", expected " + std::string(name);
        return false;
    }
    const bool fits = n.kind == Number::Kind::Unsigned ? n.u <= max : (min < 0 && n.i >= min);
    if (!fits) {
        err = "invalid value: integer `" + integer_text(n) + "`, expected " + std::string(name);
        return false;
    }
    return true;
}

// The least magnitude that rounds to infinity as a 32-bit float.
const double kFloatOverflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);

bool check_float(double d, std::string& err) {
    if (std::isfinite(d) && std::fabs(d) >= kFloatOverflow) {
        err = "invalid value: " + describe_float(d) + ", expected f32";
        return false;
    }
    return true;
}

bool number_from_value(const Value& v, Number& n) {
    switch (v.type()) {
        case Value::value_t::number_unsigned:
            n.kind = Number::Kind::Unsigned;
            n.u = v.get<std::uint64_t>();
            return true;
        case Value::value_t::number_integer: {
            const std::int64_t i = v.get<std::int64_t>();
            if (i >= 0) {
                n.kind = Number::Kind::Unsigned;
                n.u = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Number::Kind::Signed;
                n.i = i;
            }
            return true;
        }
        case Value::value_t::number_float:
            n.kind = Number::Kind::Float;
            n.f = v.get<double>();
            return true;
        default: return false;
    }
}

double as_double(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return static_cast<double>(n.u);
        case Number::Kind::Signed: return static_cast<double>(n.i);
        case Number::Kind::Float: return n.f;
    }
    return 0;
}

}  // namespace

// ---- Records ----

bool read_record(Reader& r, const RecordDesc& d, void* out) {
    const char c = r.peek();
    if (c == '{') {
        if (!r.begin_object()) return false;
        Seen seen(d.members.size());
        std::size_t hint = 0;
        std::string_view key;
        while (r.next_key(key)) {
            const std::ptrdiff_t i = find_member(d, key, hint);
            if (i < 0) {
                if (!r.read_colon() || !r.skip_value()) return false;
                continue;
            }
            const auto index = static_cast<std::size_t>(i);
            if (seen.test(index)) return r.fail(duplicate_field(key));
            seen.set(index);
            if (!r.read_colon() || !d.members[index].read(r, out)) return false;
        }
        if (r.failed()) return false;
        if (const Member* m = first_missing(d, seen)) return r.fail(missing_field(m->name));
        mark_absent(d, seen, out);
        return true;
    }
    if (c == '[') {
        if (!r.begin_array()) return false;
        const std::size_t n = d.members.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (!r.next_element()) {
                if (r.failed()) return false;
                std::size_t index = 0;
                if (first_not_defaulted(d, i, index)) return r.fail(invalid_length(index, d.array_name));
                mark_absent_from(d, i, out);
                return true;
            }
            if (!d.members[i].read(r, out)) return false;
        }
        if (r.next_element()) return r.fail_peeked("trailing characters");
        return !r.failed();
    }
    return r.invalid_type(d.name);
}

void write_record(Writer& w, const RecordDesc& d, const void* in) {
    w.begin_object();
    write_members(w, d, in);
    w.end_object();
}

bool record_from_value(const Value& v, const RecordDesc& d, void* out, std::string& err) {
    if (v.is_object()) return members_from_pairs(ObjectItems{v}, d, out, err);
    if (v.is_array()) return members_from_array(v, d, out, err);
    err = invalid_type(v, d.name);
    return false;
}

void record_to_value(const RecordDesc& d, const void* in, Value& out) {
    out = Value::object();
    members_to_value(d, in, out);
}

// ---- Enumerations ----

bool enum_from_name(std::string_view name, const EnumDesc& d, int& out, std::string& err) {
    const std::ptrdiff_t v = find_name(d, name);
    if (v < 0) {
        err = unknown_variant(name, d.expected);
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

std::string_view enum_text(const EnumDesc& d, int value) {
    const auto i = static_cast<std::size_t>(value);
    return i < d.texts.size() ? d.texts[i] : std::string_view();
}

bool read_enum(Reader& r, const EnumDesc& d, int& out) {
    const char c = r.peek();
    std::string err;
    if (c == '"') {
        std::string_view name;
        if (!r.read_string(name)) return false;
        if (!enum_from_name(name, d, out, err)) return r.fail(err);
        return true;
    }
    if (c == '{') {
        if (!r.begin_object()) return false;
        std::string_view name;
        if (!r.next_key(name)) return r.failed() ? false : r.fail("expected value");
        if (!enum_from_name(name, d, out, err)) return r.fail(err);
        if (!r.read_colon()) return false;
        if (r.peek() != 'n') return r.invalid_type("unit");
        if (!r.read_null()) return false;
        if (r.next_key(name)) return r.fail("expected value");
        return !r.failed();
    }
    if (c == 0) return r.fail("EOF while parsing a value");
    return r.fail_peeked("expected value");
}

bool enum_from_value(const Value& v, const EnumDesc& d, int& out, std::string& err) {
    if (v.is_string()) return enum_from_name(v.get_ref<const std::string&>(), d, out, err);
    if (v.is_object()) {
        if (v.size() != 1) {
            err = "invalid value: map, expected map with a single key";
            return false;
        }
        if (!enum_from_name(v.begin().key(), d, out, err)) return false;
        if (!v.begin().value().is_null()) {
            err = invalid_type(v.begin().value(), "unit");
            return false;
        }
        return true;
    }
    err = invalid_type(v, "string or map");
    return false;
}

// ---- Tagged unions ----

namespace {

// The object form with the tag first, as the writer puts it: the variant's members are read in
// place. False on anything else (the tag later or twice, any failure): the general reader then
// reads the object again and gives its own result and error.
bool read_union_tag_first(Reader& r, const UnionDesc& d, void* out) {
    std::string_view key;
    if (!r.begin_object() || !r.next_key(key) || key != d.tag || !r.read_colon() || r.peek() != '"') return false;
    std::string_view tag;
    if (!r.read_string(tag)) return false;
    const std::ptrdiff_t which = find_alternative(d, tag);
    if (which < 0) return false;
    void* alt = d.emplace(out, static_cast<std::size_t>(which));
    const RecordDesc& rec = d.alternatives[static_cast<std::size_t>(which)].record;
    Seen seen(rec.members.size());
    std::size_t hint = 0;
    while (r.next_key(key)) {
        if (key == d.tag) return false;
        const std::ptrdiff_t i = find_member(rec, key, hint);
        if (i < 0) {
            // Read as the general reader would hold it, so the same texts are refused.
            Value ignored;
            if (!r.read_colon() || !read_value(r, ignored)) return false;
            continue;
        }
        const auto index = static_cast<std::size_t>(i);
        if (seen.test(index)) return false;
        seen.set(index);
        if (!r.read_colon() || !rec.members[index].read(r, alt)) return false;
    }
    if (r.failed() || first_missing(rec, seen)) return false;
    mark_absent(rec, seen, alt);
    return true;
}

}  // namespace

bool read_union(Reader& r, const UnionDesc& d, void* out) {
    const char c = r.peek();
    if (c == '{' && !r.failed()) {
        const Reader::Mark start = r.mark();
        if (read_union_tag_first(r, d, out)) return true;
        r.rewind(start);
    }
    std::string err;
    const auto choose = [&](std::string_view tag) -> void* {
        const std::ptrdiff_t i = find_alternative(d, tag);
        if (i < 0) {
            r.fail(unknown_variant(tag, d.expected));
            return nullptr;
        }
        return d.emplace(out, static_cast<std::size_t>(i));
    };
    if (c == '{') {
        if (!r.begin_object()) return false;
        std::optional<std::string> tag;
        std::vector<std::pair<std::string, Value>> held;
        std::string_view key;
        while (r.next_key(key)) {
            if (key == d.tag) {
                if (tag) return r.fail(duplicate_field(d.tag));
                if (!r.read_colon()) return false;
                if (r.peek() != '"') return r.invalid_type("variant identifier");
                tag.emplace();
                if (!r.read_string(*tag)) return false;
                continue;
            }
            std::string name(key);
            if (!r.read_colon()) return false;
            Value value;
            if (!read_value(r, value)) return false;
            held.emplace_back(std::move(name), std::move(value));
        }
        if (r.failed()) return false;
        if (!tag) return r.fail(missing_field(d.tag));
        void* alt = choose(*tag);
        if (!alt) return false;
        const auto& rec = d.alternatives[d.index(out)].record;
        if (!members_from_pairs(held, rec, alt, err)) return r.fail(err);
        return true;
    }
    if (c == '[') {
        if (!r.begin_array()) return false;
        if (!r.next_element()) return r.failed() ? false : r.fail(missing_field(d.tag));
        if (r.peek() != '"') return r.invalid_type("variant identifier");
        std::string tag;
        if (!r.read_string(tag)) return false;
        Value rest = Value::array();
        while (r.next_element()) {
            rest.push_back(Value());
            if (!read_value(r, rest.back())) return false;
        }
        if (r.failed()) return false;
        void* alt = choose(tag);
        if (!alt) return false;
        if (!members_from_array(rest, d.alternatives[d.index(out)].record, alt, err)) return r.fail(err);
        return true;
    }
    return r.invalid_type(d.name);
}

void write_union(Writer& w, const UnionDesc& d, const void* in) {
    const auto& alt = d.alternatives[d.index(in)];
    w.begin_object();
    w.key(d.tag);
    w.string(alt.text);
    write_members(w, alt.record, d.get(in));
    w.end_object();
}

bool union_from_value(const Value& v, const UnionDesc& d, void* out, std::string& err) {
    const auto choose = [&](const Value& tag) -> void* {
        if (!tag.is_string()) {
            err = invalid_type(tag, "variant identifier");
            return nullptr;
        }
        const std::ptrdiff_t i = find_alternative(d, tag.get_ref<const std::string&>());
        if (i < 0) {
            err = unknown_variant(tag.get_ref<const std::string&>(), d.expected);
            return nullptr;
        }
        return d.emplace(out, static_cast<std::size_t>(i));
    };
    if (v.is_object()) {
        const auto it = v.find(std::string(d.tag));
        if (it == v.end()) {
            err = missing_field(d.tag);
            return false;
        }
        void* alt = choose(*it);
        if (!alt) return false;
        // The tag is no member of the variant, so it is skipped like any unknown name.
        return members_from_pairs(ObjectItems{v}, d.alternatives[d.index(out)].record, alt, err);
    }
    if (v.is_array()) {
        if (v.empty()) {
            err = missing_field(d.tag);
            return false;
        }
        void* alt = choose(v[0]);
        if (!alt) return false;
        const Value rest(v.begin() + 1, v.end());
        const auto& rec = d.alternatives[d.index(out)].record;
        if (d.too_long_as_in_text) return members_from_array(rest, rec, alt, err);
        return members_from_array(rest, rec, alt, err, variant_too_long(rec));
    }
    err = invalid_type(v, d.name);
    return false;
}

void union_to_value(const UnionDesc& d, const void* in, Value& out) {
    const auto& alt = d.alternatives[d.index(in)];
    out = Value::object();
    out[std::string(d.tag)] = std::string(alt.text);
    members_to_value(alt.record, d.get(in), out);
}

// ---- Numbers, flags and texts ----

bool read_integer(Reader& r, std::string_view name, std::int64_t min, std::uint64_t max, Number& out) {
    if (!r.read_number(out, name)) return false;
    std::string err;
    if (!check_integer(out, name, min, max, err)) return r.fail(err);
    return true;
}

bool integer_from_value(const Value& v, std::string_view name, std::int64_t min, std::uint64_t max, Number& out,
                        std::string& err) {
    if (!number_from_value(v, out)) {
        err = invalid_type(v, name);
        return false;
    }
    return check_integer(out, name, min, max, err);
}

bool Codec<bool>::from_value(const Value& v, bool& out, std::string& err) {
    if (!v.is_boolean()) {
        err = invalid_type(v, "a boolean");
        return false;
    }
    out = v.get<bool>();
    return true;
}

bool Codec<std::string>::from_value(const Value& v, std::string& out, std::string& err) {
    if (!v.is_string()) {
        err = invalid_type(v, "a string");
        return false;
    }
    out = v.get_ref<const std::string&>();
    return true;
}

bool Codec<double>::read(Reader& r, double& out) {
    Number n;
    if (!r.read_number(n, "f64")) return false;
    out = as_double(n);
    return true;
}

bool Codec<double>::from_value(const Value& v, double& out, std::string& err) {
    Number n;
    if (!number_from_value(v, n)) {
        err = invalid_type(v, "f64");
        return false;
    }
    out = as_double(n);
    return true;
}

void Codec<double>::to_value(double v, Value& out) {
    if (std::isfinite(v))
        out = v;
    else
        out = nullptr;
}

bool Codec<float>::read(Reader& r, float& out) {
    Number n;
    if (!r.read_number(n, "f32")) return false;
    const double d = as_double(n);
    std::string err;
    if (!check_float(d, err)) return r.fail(err);
    out = static_cast<float>(d);
    return true;
}

bool Codec<float>::from_value(const Value& v, float& out, std::string& err) {
    Number n;
    if (!number_from_value(v, n)) {
        err = invalid_type(v, "f32");
        return false;
    }
    const double d = as_double(n);
    if (!check_float(d, err)) return false;
    out = static_cast<float>(d);
    return true;
}

void Codec<float>::to_value(float v, Value& out) {
    if (std::isfinite(v))
        out = static_cast<double>(v);
    else
        out = nullptr;
}

}  // namespace morvellan_server::json
