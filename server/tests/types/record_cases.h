// Table helpers for the record tests: each outcome is "ok <the text written back>" or "err <message>".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/codec.h"

namespace morvellan_test {

template <class T>
std::string from_text(std::string_view text) {
    auto r = morvellan_server::json::from_text<T>(text);
    return r ? "ok " + morvellan_server::json::to_text(*r) : "err " + r.error();
}

template <class T>
std::string from_value(std::string_view text) {
    auto v = morvellan_server::json::parse(text);
    if (!v) return "bad fixture: " + v.error();
    auto r = morvellan_server::json::from_value<T>(*v);
    return r ? "ok " + morvellan_server::json::to_text(*r) : "err " + r.error();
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
    if (text != expected)
        return ::testing::AssertionFailure() << "wrote " << text << "\n expected " << expected;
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
