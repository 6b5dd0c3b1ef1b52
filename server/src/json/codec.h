// The generic codec: how every type is read from text, written as text, read from a parsed value
// and turned into one. Records, enumerations and tagged unions describe themselves once (see
// json/record.h) through a function found by argument-dependent lookup:
//
//     MV_JSON_RECORD(Goal);        // in goal.h, next to the struct
//     MV_JSON_RECORD(Goal) { ... } // in goal.cpp: the member table
//
// Entry points: from_text, to_text, from_value, to_value; read and write for values in place.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "json/declare.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "result.h"

namespace morvellan_server::json {

// Lookup anchors; the real descriptions are found by argument-dependent lookup.
void json_record();
void json_enum();
void json_union();

template <class T>
concept RecordType = requires(const T* p) {
    { json_record(p) } -> std::same_as<const RecordDesc&>;
};
template <class T>
concept EnumType = std::is_enum_v<T> && requires(const T* p) {
    { json_enum(p) } -> std::same_as<const EnumDesc&>;
};
template <class T>
concept UnionType = requires(const T* p) {
    { json_union(p) } -> std::same_as<const UnionDesc&>;
};

// The type-erased workers behind the descriptions (json/record.cpp).
bool read_record(Reader& r, const RecordDesc& d, void* out);
void write_record(Writer& w, const RecordDesc& d, const void* in);
bool record_from_value(const Value& v, const RecordDesc& d, void* out, std::string& err);
void record_to_value(const RecordDesc& d, const void* in, Value& out);

bool read_enum(Reader& r, const EnumDesc& d, int& out);
bool enum_from_value(const Value& v, const EnumDesc& d, int& out, std::string& err);
// A bare name (a map key, a database column): the unknown-variant error when it is none.
bool enum_from_name(std::string_view name, const EnumDesc& d, int& out, std::string& err);
std::string_view enum_text(const EnumDesc& d, int value);

bool read_union(Reader& r, const UnionDesc& d, void* out);
void write_union(Writer& w, const UnionDesc& d, const void* in);
bool union_from_value(const Value& v, const UnionDesc& d, void* out, std::string& err);
void union_to_value(const UnionDesc& d, const void* in, Value& out);

// Integers of a given width: "invalid value" when out of range, "invalid type" for a float.
bool read_integer(Reader& r, std::string_view name, std::int64_t min, std::uint64_t max, Number& out);
bool integer_from_value(const Value& v, std::string_view name, std::int64_t min, std::uint64_t max, Number& out,
                        std::string& err);

template <>
struct Codec<bool> {
    static bool read(Reader& r, bool& out) { return r.read_bool(out); }
    static void write(Writer& w, bool v) { w.boolean(v); }
    static bool from_value(const Value& v, bool& out, std::string& err);
    static void to_value(bool v, Value& out) { out = v; }
};

template <>
struct Codec<std::string> {
    static bool read(Reader& r, std::string& out) { return r.read_string(out); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static bool from_value(const Value& v, std::string& out, std::string& err);
    static void to_value(const std::string& v, Value& out) { out = v; }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && sizeof(T) >= 1) struct Codec<T> {
    static constexpr std::string_view name() {
        if constexpr (std::is_signed_v<T>) {
            if constexpr (sizeof(T) == 1)
                return "i8";
            else if constexpr (sizeof(T) == 2)
                return "i16";
            else if constexpr (sizeof(T) == 4)
                return "i32";
            else
                return "i64";
        } else {
            if constexpr (sizeof(T) == 1)
                return "u8";
            else if constexpr (sizeof(T) == 2)
                return "u16";
            else if constexpr (sizeof(T) == 4)
                return "u32";
            else
                return "u64";
        }
    }
    static constexpr std::int64_t lo =
        std::is_signed_v<T> ? static_cast<std::int64_t>(std::numeric_limits<T>::min()) : 0;
    static constexpr std::uint64_t hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    static T take(const Number& n) {
        return n.kind == Number::Kind::Unsigned ? static_cast<T>(n.u) : static_cast<T>(n.i);
    }
    static bool read(Reader& r, T& out) {
        Number n;
        if (!read_integer(r, name(), lo, hi, n)) return false;
        out = take(n);
        return true;
    }
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>)
            w.number(static_cast<std::int64_t>(v));
        else
            w.number(static_cast<std::uint64_t>(v));
    }
    static bool from_value(const Value& v, T& out, std::string& err) {
        Number n;
        if (!integer_from_value(v, name(), lo, hi, n, err)) return false;
        out = take(n);
        return true;
    }
    static void to_value(T v, Value& out) {
        if constexpr (std::is_signed_v<T>)
            out = static_cast<std::int64_t>(v);
        else
            out = static_cast<std::uint64_t>(v);
    }
};

template <>
struct Codec<double> {
    static bool read(Reader& r, double& out);
    static void write(Writer& w, double v) { w.number(v); }
    static bool from_value(const Value& v, double& out, std::string& err);
    static void to_value(double v, Value& out);
};

// A 32-bit float; a finite number beyond its range is refused rather than becoming infinity.
template <>
struct Codec<float> {
    static bool read(Reader& r, float& out);
    static void write(Writer& w, float v) { w.number(v); }
    static bool from_value(const Value& v, float& out, std::string& err);
    static void to_value(float v, Value& out);
};

// Any JSON value, kept as it is.
template <>
struct Codec<Value> {
    static bool read(Reader& r, Value& out) { return read_value(r, out); }
    static void write(Writer& w, const Value& v) { write_value(w, v); }
    static bool from_value(const Value& v, Value& out, std::string&) {
        out = v;
        return true;
    }
    static void to_value(const Value& v, Value& out) { out = v; }
};

template <class T>
struct Codec<std::optional<T>> {
    static bool read(Reader& r, std::optional<T>& out) {
        if (r.peek() == 'n') {
            out.reset();
            return r.read_null();
        }
        out.emplace();
        return Codec<T>::read(r, *out);
    }
    static void write(Writer& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
    static bool from_value(const Value& v, std::optional<T>& out, std::string& err) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        out.emplace();
        return Codec<T>::from_value(v, *out, err);
    }
    static void to_value(const std::optional<T>& v, Value& out) {
        if (v)
            Codec<T>::to_value(*v, out);
        else
            out = nullptr;
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static bool read(Reader& r, std::vector<T>& out) {
        out.clear();
        if (r.peek() != '[') return r.invalid_type("a sequence");
        if (!r.begin_array()) return false;
        while (r.next_element()) {
            out.emplace_back();
            if (!Codec<T>::read(r, out.back())) return false;
        }
        return !r.failed();
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
    static bool from_value(const Value& v, std::vector<T>& out, std::string& err) {
        out.clear();
        if (!v.is_array()) {
            err = invalid_type(v, "a sequence");
            return false;
        }
        out.reserve(v.size());
        for (const auto& e : v) {
            out.emplace_back();
            if (!Codec<T>::from_value(e, out.back(), err)) return false;
        }
        return true;
    }
    static void to_value(const std::vector<T>& v, Value& out) {
        out = Value::array();
        for (const auto& e : v) {
            out.push_back(Value());
            Codec<T>::to_value(e, out.back());
        }
    }
};

// Map keys: texts, or enumeration names (aliases accepted, the written text on output).
template <class K>
struct KeyCodec;

template <>
struct KeyCodec<std::string> {
    static bool from_name(std::string_view name, std::string& out, std::string&) {
        out.assign(name);
        return true;
    }
    static std::string_view name(const std::string& k) { return k; }
};

template <EnumType E>
struct KeyCodec<E> {
    static bool from_name(std::string_view name, E& out, std::string& err) {
        int v = 0;
        if (!enum_from_name(name, json_enum(static_cast<const E*>(nullptr)), v, err)) return false;
        out = static_cast<E>(v);
        return true;
    }
    static std::string_view name(E k) {
        return enum_text(json_enum(static_cast<const E*>(nullptr)), static_cast<int>(k));
    }
};

// Maps: a later key replaces an earlier one.
template <class M>
struct MapCodec {
    using K = typename M::key_type;
    using T = typename M::mapped_type;
    static bool read(Reader& r, M& out) {
        out.clear();
        if (r.peek() != '{') return r.invalid_type("a map");
        if (!r.begin_object()) return false;
        std::string_view name;
        std::string err;
        while (r.next_key(name)) {
            K key{};
            if (!KeyCodec<K>::from_name(name, key, err)) return r.fail(err);
            if (!r.read_colon()) return false;
            T value{};
            if (!Codec<T>::read(r, value)) return false;
            out.insert_or_assign(std::move(key), std::move(value));
        }
        return !r.failed();
    }
    static void write(Writer& w, const M& v) {
        w.begin_object();
        for (const auto& [k, e] : v) {
            w.key(KeyCodec<K>::name(k));
            Codec<T>::write(w, e);
        }
        w.end_object();
    }
    static bool from_value(const Value& v, M& out, std::string& err) {
        out.clear();
        if (!v.is_object()) {
            err = invalid_type(v, "a map");
            return false;
        }
        for (auto it = v.begin(); it != v.end(); ++it) {
            K key{};
            if (!KeyCodec<K>::from_name(it.key(), key, err)) return false;
            T value{};
            if (!Codec<T>::from_value(it.value(), value, err)) return false;
            out.insert_or_assign(std::move(key), std::move(value));
        }
        return true;
    }
    static void to_value(const M& v, Value& out) {
        out = Value::object();
        for (const auto& [k, e] : v) Codec<T>::to_value(e, out[std::string(KeyCodec<K>::name(k))]);
    }
};

template <class K, class T>
struct Codec<std::map<K, T>> : MapCodec<std::map<K, T>> {};
template <class K, class T>
struct Codec<std::unordered_map<K, T>> : MapCodec<std::unordered_map<K, T>> {};

template <RecordType T>
struct Codec<T> {
    static const RecordDesc& desc() { return json_record(static_cast<const T*>(nullptr)); }
    static bool read(Reader& r, T& out) { return read_record(r, desc(), &out); }
    static void write(Writer& w, const T& v) { write_record(w, desc(), &v); }
    static bool from_value(const Value& v, T& out, std::string& err) { return record_from_value(v, desc(), &out, err); }
    static void to_value(const T& v, Value& out) { record_to_value(desc(), &v, out); }
};

template <EnumType T>
struct Codec<T> {
    static const EnumDesc& desc() { return json_enum(static_cast<const T*>(nullptr)); }
    static bool read(Reader& r, T& out) {
        int v = 0;
        if (!read_enum(r, desc(), v)) return false;
        out = static_cast<T>(v);
        return true;
    }
    static void write(Writer& w, T v) { w.string(enum_text(desc(), static_cast<int>(v))); }
    static bool from_value(const Value& v, T& out, std::string& err) {
        int i = 0;
        if (!enum_from_value(v, desc(), i, err)) return false;
        out = static_cast<T>(i);
        return true;
    }
    static void to_value(T v, Value& out) { out = std::string(enum_text(desc(), static_cast<int>(v))); }
};

template <UnionType T>
struct Codec<T> {
    static const UnionDesc& desc() { return json_union(static_cast<const T*>(nullptr)); }
    static bool read(Reader& r, T& out) { return read_union(r, desc(), &out); }
    static void write(Writer& w, const T& v) { write_union(w, desc(), &v); }
    static bool from_value(const Value& v, T& out, std::string& err) { return union_from_value(v, desc(), &out, err); }
    static void to_value(const T& v, Value& out) { union_to_value(desc(), &v, out); }
};

// ---- Entry points ----

// One value in place inside a larger text (the element reader).
template <class T>
bool read(Reader& r, T& out) {
    return Codec<T>::read(r, out);
}

template <class T>
void write(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

// One whole text: the value, then only white space.
template <class T>
Result<T> from_text(std::string_view text) {
    Reader r(text);
    T out{};
    if (!Codec<T>::read(r, out) || !r.finish()) return Error{r.error()};
    return out;
}

template <class T>
std::string to_text(const T& v) {
    Writer w;
    Codec<T>::write(w, v);
    return w.take();
}

template <class T>
Result<T> from_value(const Value& v) {
    T out{};
    std::string err;
    if (!Codec<T>::from_value(v, out, err)) return Error{std::move(err)};
    return out;
}

// Records come out with their members in name order.
template <class T>
Value to_value(const T& v) {
    Value out;
    Codec<T>::to_value(v, out);
    return out;
}

// The text of an enumeration's variant, as written.
template <EnumType E>
std::string_view text_of(E v) {
    return enum_text(json_enum(static_cast<const E*>(nullptr)), static_cast<int>(v));
}

// An enumeration from its bare name (aliases accepted), or the unknown-variant error.
template <EnumType E>
Result<E> enum_from_text(std::string_view name) {
    int v = 0;
    std::string err;
    if (!enum_from_name(name, json_enum(static_cast<const E*>(nullptr)), v, err)) return Error{std::move(err)};
    return static_cast<E>(v);
}

}  // namespace morvellan_server::json
