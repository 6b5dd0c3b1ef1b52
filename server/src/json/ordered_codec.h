// Reading and writing a JSON value that keeps its members in the order they came, as a record
// member (a value moved from one file to another untouched).
#pragma once

#include <string>

#include "json/codec.h"
#include "json/value.h"

namespace morvellan_server::json {

// Any JSON value with its members in the order they came.
template <>
struct Codec<OrderedValue> {
    static bool read(Reader& r, OrderedValue& out) { return read_value(r, out); }
    static void write(Writer& w, const OrderedValue& v) { write_value(w, v); }
    static bool from_value(const Value& v, OrderedValue& out, std::string&) {
        out = OrderedValue(v);
        return true;
    }
    static void to_value(const OrderedValue& v, Value& out) { out = Value(v); }
};

}  // namespace morvellan_server::json
