// How record fields become column values and come back, shared by every table of the store:
// enumerations as their JSON names, records and lists as compact JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.h"
#include "persistence/sqlite/statement.h"
#include "result.h"

namespace morvellan_server::persistence::columns {

template <json::EnumType E>
std::string_view enum_text(E value) {
    return json::text_of(value);
}

// The text is read as the enumeration's JSON string would be, so aliases are accepted; a text it
// refuses fails the row with the reader's message.
template <json::EnumType E>
Result<E> enum_from_text(const sqlite::Statement& row, int column) {
    auto text = MV_TRY(row.text_view(column));
    return MV_TRY_WITH(json::enum_from_text<E>(text), [&](Error e) { return row.conversion_error(column, e.message); });
}

// Stored JSON that does not read as its list or record gives the empty value: the row still loads.
template <class T>
std::vector<T> list_from_json(std::string_view text) {
    auto value = json::from_text<std::vector<T>>(text);
    return value ? std::move(value).value() : std::vector<T>{};
}

template <class T>
std::optional<T> record_from_json(std::string_view text) {
    auto value = json::from_text<T>(text);
    return value ? std::optional<T>(std::move(value).value()) : std::nullopt;
}

template <class T>
std::string to_json(const T& value) {
    return json::to_text(value);
}

// NULL for none.
template <class T>
std::optional<std::string> to_json(const std::optional<T>& value) {
    return value ? std::optional<std::string>(json::to_text(*value)) : std::nullopt;
}

// A NOT NULL JSON list column: anything but text fails the row; text that is not the list is empty.
template <class T>
Result<std::vector<T>> list_column(const sqlite::Statement& row, int column) {
    auto text = MV_TRY(row.text_view(column));
    if (text == "[]") return std::vector<T>{};  // the usual empty list, without a reader
    return list_from_json<T>(text);
}

// A nullable JSON record column: NULL or unreadable JSON gives none.
template <class T>
Result<std::optional<T>> record_column(const sqlite::Statement& row, int column) {
    const std::optional<std::string_view> text = MV_TRY(row.optional_text_view(column));
    if (!text) return std::optional<T>();
    return record_from_json<T>(*text);
}

// Reads a row field by field and keeps the first failure, so a mapping reads as a list of columns.
class FirstError {
public:
    template <class T>
    T operator()(Result<T>&& value) {
        if (value) return std::move(value).value();
        if (!error_) error_ = std::move(value).take_error();
        return T{};
    }
    bool failed() const { return error_.has_value(); }
    Error take() && { return std::move(*error_); }

private:
    std::optional<Error> error_;
};

}  // namespace morvellan_server::persistence::columns
