// Descriptions of records, enumerations and tagged unions, written once per type in its .cpp:
//
//     MV_JSON_RECORD(Goal) {
//         static const auto d = json::record<Goal>("Goal", {
//             json::required<&Goal::objective>("objective"),
//             json::defaulted<&Goal::tokensUsed>("tokensUsed"),
//             json::optional<&Goal::finishedAt>("finishedAt").omit_if_none(),
//         });
//         return d;
//     }
//
// Members are listed in declaration order. A defaulted member that is missing keeps the value the
// struct's own initialiser gives it, or the one `.when_absent(v)` names. A record member is read in
// place, over the enclosing record's initialiser for it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "json/codec.h"

namespace morvellan_server::json {

enum class Reading : std::uint8_t {
    Required,           // must be present
    Optional,           // an optional type: missing or null gives none; needs its element in the array form
    Defaulted,          // missing gives the default
    OptionalDefaulted,  // an optional type whose default is none: may also be missing from the array form
};

struct Member {
    std::string_view name;
    Reading reading = Reading::Required;
    bool (*read)(Reader&, void*) = nullptr;
    void (*write)(Writer&, const void*) = nullptr;
    bool (*from_value)(const Value&, void*, std::string&) = nullptr;
    void (*to_value)(const void*, Value&) = nullptr;
    // Left out on writing when this says so.
    bool (*omit)(const void*) = nullptr;
    // A predicate over the whole record, kept type-erased: call_omit_when(omit_when, record).
    void (*omit_when)() = nullptr;
    bool (*call_omit_when)(void (*)(), const void*) = nullptr;
    // What a defaulted member gets when it is absent, where that differs from the initialiser.
    std::shared_ptr<const void> absent_value;
    void (*set_absent)(const void* value, void* record) = nullptr;

    bool omitted(const void* record) const {
        if (omit && omit(record)) return true;
        return call_omit_when && call_omit_when(omit_when, record);
    }
    bool defaulted() const { return reading == Reading::Defaulted || reading == Reading::OptionalDefaulted; }
    void mark_absent(void* record) const {
        if (set_absent) set_absent(absent_value.get(), record);
    }
};

struct RecordDesc {
    std::string name;        // "struct Goal"
    std::string array_name;  // "struct Goal with 7 elements"
    std::vector<Member> members;
};

struct EnumDesc {
    // Accepted names in the order a refusal lists them, aliases included.
    std::vector<std::pair<std::string_view, int>> names;
    // The written text of each value.
    std::vector<std::string_view> texts;
    std::string expected;  // "one of `a`, `b`, `c`"
};

struct UnionDesc {
    std::string name;      // "internally tagged enum HookAction"
    std::string_view tag;  // "type"
    struct Alternative {
        std::string_view text;
        RecordDesc record;  // "struct variant HookAction::Builtin"
    };
    std::vector<Alternative> alternatives;  // in the order of the variant's types
    std::string expected;
    // A parsed value whose variant array is too long is refused as text refuses it ("fewer elements
    // in array") rather than with the count it wanted ("1 element in sequence").
    bool too_long_as_in_text = false;
    std::size_t (*index)(const void*) = nullptr;
    void* (*emplace)(void*, std::size_t) = nullptr;
    const void* (*get)(const void*) = nullptr;
};

namespace detail {

template <class M>
struct MemberPointer;
template <class C, class T>
struct MemberPointer<T C::*> {
    using Class = C;
    using Type = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string expected_list(const std::vector<std::string_view>& names);
std::string record_name(std::string_view prefix, std::string_view name, std::size_t count);

// The reader's error texts that hand-written codecs share: "missing field `id`",
// "duplicate field `id`", "invalid length 2, expected <expected>".
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t n, std::string_view expected);

}  // namespace detail

template <auto MP>
struct Field : Member {
    using Class = typename detail::MemberPointer<decltype(MP)>::Class;
    using Type = typename detail::MemberPointer<decltype(MP)>::Type;

    static Type& get(void* p) { return static_cast<Class*>(p)->*MP; }
    static const Type& get(const void* p) { return static_cast<const Class*>(p)->*MP; }

    Field(std::string_view n, Reading r) {
        name = n;
        reading = r;
        read = +[](Reader& rd, void* p) { return Codec<Type>::read(rd, get(p)); };
        write = +[](Writer& w, const void* p) { Codec<Type>::write(w, get(p)); };
        from_value = +[](const Value& v, void* p, std::string& err) { return Codec<Type>::from_value(v, get(p), err); };
        to_value = +[](const void* p, Value& out) { Codec<Type>::to_value(get(p), out); };
    }

    Field&& omit_if_none() && {
        omit = +[](const void* p) { return !get(p).has_value(); };
        return std::move(*this);
    }
    Field&& omit_if_empty() && {
        omit = +[](const void* p) { return get(p).empty(); };
        return std::move(*this);
    }
    Field&& omit_if_false() && {
        omit = +[](const void* p) { return !get(p); };
        return std::move(*this);
    }
    Field&& omit_if_default() && {
        omit = +[](const void* p) { return get(p) == Type{}; };
        return std::move(*this);
    }
    // Read, never written.
    Field&& read_only() && {
        omit = +[](const void*) { return true; };
        return std::move(*this);
    }
    // An absent member (missing from the object, or beyond the end of a short array) gets this
    // value instead of the initialiser's: for a flag that tells stored records from new ones.
    Field&& when_absent(Type value) && {
        absent_value = std::make_shared<const Type>(std::move(value));
        set_absent = +[](const void* v, void* p) { get(p) = *static_cast<const Type*>(v); };
        return std::move(*this);
    }
    // Left out when the predicate holds for the whole record.
    Field&& omit_when(bool (*pred)(const Class&)) && {
        omit_when = reinterpret_cast<void (*)()>(pred);
        call_omit_when = +[](void (*f)(), const void* p) {
            return reinterpret_cast<bool (*)(const Class&)>(f)(*static_cast<const Class*>(p));
        };
        return std::move(*this);
    }
};

template <auto MP>
Field<MP> required(std::string_view name) {
    return Field<MP>(name, Reading::Required);
}

template <auto MP>
Field<MP> optional(std::string_view name) {
    static_assert(detail::IsOptional<typename Field<MP>::Type>::value, "an optional member holds a std::optional");
    return Field<MP>(name, Reading::Optional);
}

template <auto MP>
Field<MP> defaulted(std::string_view name) {
    return Field<MP>(name, Reading::Defaulted);
}

template <auto MP>
Field<MP> optional_defaulted(std::string_view name) {
    static_assert(detail::IsOptional<typename Field<MP>::Type>::value, "an optional member holds a std::optional");
    return Field<MP>(name, Reading::OptionalDefaulted);
}

// A record described as "struct <name>".
template <class R>
RecordDesc record(std::string_view name, std::initializer_list<Member> members) {
    return RecordDesc{detail::record_name("struct ", name, 0), detail::record_name("struct ", name, members.size()),
                      std::vector<Member>(members)};
}

// A record with its own description text (for records whose messages name them differently).
RecordDesc record_named(std::string_view name, std::string_view array_name, std::initializer_list<Member> members);

template <class E>
EnumDesc enumeration(std::initializer_list<std::pair<std::string_view, E>> names) {
    EnumDesc d;
    std::vector<std::string_view> listed;
    for (const auto& [text, value] : names) {
        const int v = static_cast<int>(value);
        d.names.emplace_back(text, v);
        listed.push_back(text);
        if (static_cast<std::size_t>(v) >= d.texts.size()) d.texts.resize(static_cast<std::size_t>(v) + 1);
        if (d.texts[static_cast<std::size_t>(v)].empty()) d.texts[static_cast<std::size_t>(v)] = text;
    }
    d.expected = detail::expected_list(listed);
    return d;
}

// One alternative of a tagged union: its tag text, its variant name and its members.
struct AlternativeSpec {
    const std::type_info* type;
    std::string_view text;
    std::string_view variant;
    std::vector<Member> members;
};

template <class T>
AlternativeSpec alternative(std::string_view text, std::string_view variant,
                            std::initializer_list<Member> members = {}) {
    return AlternativeSpec{&typeid(T), text, variant, std::vector<Member>(members)};
}

// An internally tagged union over std::variant<...>; alternatives are given in the variant's order.
template <class V>
UnionDesc tagged_union(std::string_view name, std::string_view tag, std::initializer_list<AlternativeSpec> alts) {
    UnionDesc d;
    d.name = std::string("internally tagged enum ") + std::string(name);
    d.tag = tag;
    std::vector<std::string_view> listed;
    std::size_t i = 0;
    for (const auto& a : alts) {
        bool matches = false;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((I == i ? (matches = (typeid(std::variant_alternative_t<I, V>) == *a.type)) : false), ...);
        }
        (std::make_index_sequence<std::variant_size_v<V>>{});
        if (!matches) throw std::logic_error("tagged union alternatives out of order in " + d.name);
        const std::string variant = std::string(name) + "::" + std::string(a.variant);
        d.alternatives.push_back(
            {a.text, RecordDesc{detail::record_name("struct variant ", variant, 0),
                                detail::record_name("struct variant ", variant, a.members.size()), a.members}});
        listed.push_back(a.text);
        ++i;
    }
    d.expected = detail::expected_list(listed);
    d.index = +[](const void* p) { return static_cast<const V*>(p)->index(); };
    d.emplace = +[](void* p, std::size_t index) -> void* {
        void* out = nullptr;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((I == index ? (out = &static_cast<V*>(p)->template emplace<I>(), true) : false), ...);
        }
        (std::make_index_sequence<std::variant_size_v<V>>{});
        return out;
    };
    d.get = +[](const void* p) -> const void* {
        return std::visit([](const auto& alt) -> const void* { return &alt; }, *static_cast<const V*>(p));
    };
    return d;
}

}  // namespace morvellan_server::json
