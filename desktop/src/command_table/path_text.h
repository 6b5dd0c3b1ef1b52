// A text argument that names a file-system path. The system reads such a text up to its first NUL,
// so a path holding one would name another file: it is refused before anything touches the disk.
#pragma once

#include <string>
#include <string_view>

#include "command_table/args.h"
#include "result.h"

namespace morvellan::command_table {

struct PathText {
    std::string text;
};

// Whether the system would see `path` cut short.
bool holds_nul(std::string_view path);

// The text reader's value, or "{path}: the path holds a NUL character".
template <>
struct ArgReader<PathText> {
    static Result<PathText> read(const Arguments& args, std::string_view key);
};

}  // namespace morvellan::command_table
