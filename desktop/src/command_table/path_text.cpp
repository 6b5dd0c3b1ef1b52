#include "command_table/path_text.h"

#include <utility>

namespace morvellan::command_table {

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Result<PathText> ArgReader<PathText>::read(const Arguments& args, std::string_view key) {
    std::string text = MV_TRY(ArgReader<std::string>::read(args, key));
    if (holds_nul(text)) return Error{text + ": the path holds a NUL character"};
    return PathText{std::move(text)};
}

}  // namespace morvellan::command_table
