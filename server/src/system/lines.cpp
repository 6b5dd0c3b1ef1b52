// The first line of a text, by the shared line rule.
#include "system/lines.h"

namespace morvellan_server::system {

std::string_view first_line(std::string_view text, CarriageReturn carriage_return) {
    std::string_view line;
    Lines(text, carriage_return).next(line);
    return line;
}

}  // namespace morvellan_server::system
