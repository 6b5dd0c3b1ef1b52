// Table helpers for the record tests: each outcome is "ok <the text written back>" or "err <message>",
// and the checks that a document reads, or a value writes, as expected.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/codec.h"

namespace morvellan_test {

// The message of a text-path error without its " at line L column C", which must be there.
inline std::string without_position(const std::string& error) {
    const auto digits = [&](std::size_t from, std::size_t to) {
        if (from >= to) return false;
        for (std::size_t i = from; i < to; ++i) {
            if (error[i] < '0' || error[i] > '9') return false;
        }
        return true;
    };
    const std::size_t at = error.rfind(" at line ");
    const std::size_t column = error.rfind(" column ");
    if (at == std::string::npos || column == std::string::npos || column < at || !digits(at + 9, column) ||
        !digits(column + 8, error.size()))
        return "no position in: " + error;
    return error.substr(0, at);
}

// Whether a table's errors from text keep their " at line L column C".
enum class Position { Keep, Drop };

template <class T>
std::string from_text(std::string_view text, Position position = Position::Keep) {
    auto r = morvellan_server::json::from_text<T>(text);
    if (r) return "ok " + morvellan_server::json::to_text(*r);
    return "err " + (position == Position::Keep ? r.error() : without_position(r.error()));
}

template <class T>
std::string from_value(std::string_view text) {
    auto v = morvellan_server::json::parse(text);
    if (!v) return "bad fixture: " + v.error();
    auto r = morvellan_server::json::from_value<T>(*v);
    return r ? "ok " + morvellan_server::json::to_text(*r) : "err " + r.error();
}

// The document reads to `expected` from its text and from its parsed value alike.
template <class T>
::testing::AssertionResult reads_as(std::string_view doc, const T& expected) {
    auto t = morvellan_server::json::from_text<T>(doc);
    if (!t) return ::testing::AssertionFailure() << "text refused: " << t.error();
    auto v = morvellan_server::json::parse(doc);
    if (!v) return ::testing::AssertionFailure() << "bad fixture: " << v.error();
    auto r = morvellan_server::json::from_value<T>(*v);
    if (!r) return ::testing::AssertionFailure() << "value refused: " << r.error();
    if (!(*t == expected)) return ::testing::AssertionFailure() << "text gave " << morvellan_server::json::to_text(*t);
    if (!(*r == expected)) return ::testing::AssertionFailure() << "value gave " << morvellan_server::json::to_text(*r);
    return ::testing::AssertionSuccess();
}

struct Case {
    const char* input;
    const char* outcome;
};

// The golden text of a value, and that it reads back equal (text and parsed value alike).
template <class T>
::testing::AssertionResult golden(const T& value, std::string_view expected) {
    namespace json = morvellan_server::json;
    const std::string text = json::to_text(value);
    if (text != expected) return ::testing::AssertionFailure() << "wrote " << text << "\n expected " << expected;
    auto back = json::from_text<T>(text);
    if (!back) return ::testing::AssertionFailure() << "reading back failed: " << back.error();
    if (!(*back == value)) return ::testing::AssertionFailure() << "read back unequal from " << text;
    auto parsed = json::parse(text);
    if (!parsed) return ::testing::AssertionFailure() << "not JSON: " << parsed.error();
    auto from_value = json::from_value<T>(*parsed);
    if (!from_value) return ::testing::AssertionFailure() << "value reader failed: " << from_value.error();
    if (!(*from_value == value)) return ::testing::AssertionFailure() << "value reader unequal from " << text;
    return ::testing::AssertionSuccess();
}

}  // namespace morvellan_test
