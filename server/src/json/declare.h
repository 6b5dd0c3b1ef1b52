// What a header needs to say that its types describe themselves to the JSON codec, without the
// codec or the JSON library: MV_JSON_RECORD(Goal); next to the struct, its table in the .cpp
// (json/record.h).
#pragma once

namespace morvellan_server::json {

// Named in declarations; json/reader.h and json/writer.h define them.
class Reader;
class Writer;

struct RecordDesc;
struct EnumDesc;
struct UnionDesc;

// Specialised by hand next to a type that the tables cannot describe; json/codec.h defines the rest.
template <class T>
struct Codec;

}  // namespace morvellan_server::json

#define MV_JSON_RECORD(Type) const ::morvellan_server::json::RecordDesc& json_record(const Type*)
#define MV_JSON_ENUM(Type) const ::morvellan_server::json::EnumDesc& json_enum(const Type*)
#define MV_JSON_UNION(Type) const ::morvellan_server::json::UnionDesc& json_union(const Type*)
