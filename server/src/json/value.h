// Parsed JSON values: nlohmann::json built by our own reader, so that its depth budget and its
// errors hold. Objects keep their members in name order; a repeated name keeps the later value.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/writer.h"
#include "result.h"

namespace morvellan_server::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// One whole text to a value.
Result<Value> parse(std::string_view text);
Result<OrderedValue> parse_ordered(std::string_view text);

// One value in place inside a larger text, using the reader's budget.
bool read_value(Reader& reader, Value& out);
bool read_value(Reader& reader, OrderedValue& out);

// Compact text with the writer's escapes and number forms.
void write_value(Writer& writer, const Value& value);
void write_value(Writer& writer, const OrderedValue& value);
std::string write_text(const Value& value);
std::string write_text(const OrderedValue& value);

// Indented text: two blanks per level, one member per line, no line break after the last brace.
std::string pretty_text(const Value& value);
std::string pretty_text(const OrderedValue& value);

// How an error names a value it found: null, boolean `true`, integer `5`, string "x", sequence, map.
std::string describe(const Value& value);

// "invalid type: <found>, expected <expected>".
std::string invalid_type(const Value& found, std::string_view expected);

}  // namespace morvellan_server::json
