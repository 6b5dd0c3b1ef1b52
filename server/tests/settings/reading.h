// Helpers for the settings tables: a document read from text or from its parsed value, with the
// outcome as one comparable text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/codec.h"

namespace settings_test {

namespace json = morvellan_server::json;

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

// "ok <text written back>" or "err <message>" (position dropped).
template <class T>
std::string from_text(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? "ok " + json::to_text(*r) : "err " + without_position(r.error());
}

template <class T>
std::string from_value(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return "bad fixture: " + v.error();
    auto r = json::from_value<T>(*v);
    return r ? "ok " + json::to_text(*r) : "err " + r.error();
}

// The document reads to `expected` from its text and from its parsed value alike.
template <class T>
::testing::AssertionResult reads_as(std::string_view doc, const T& expected) {
    auto t = json::from_text<T>(doc);
    if (!t) return ::testing::AssertionFailure() << "text refused: " << t.error();
    auto v = json::parse(doc);
    if (!v) return ::testing::AssertionFailure() << "bad fixture: " << v.error();
    auto r = json::from_value<T>(*v);
    if (!r) return ::testing::AssertionFailure() << "value refused: " << r.error();
    if (!(*t == expected)) return ::testing::AssertionFailure() << "text gave " << json::to_text(*t);
    if (!(*r == expected)) return ::testing::AssertionFailure() << "value gave " << json::to_text(*r);
    return ::testing::AssertionSuccess();
}

struct Case {
    const char* input;
    const char* outcome;
};

}  // namespace settings_test
