#include "orchestration/messages/send/attached_list.h"

#include "utf8/space.h"

namespace morvellan_server::orchestration::messages::send {

std::string strip_attached_list(std::string_view text) {
    return std::string(utf8::trim_space_end(text.substr(0, text.find("\n\nAttached:\n"))));
}

}  // namespace morvellan_server::orchestration::messages::send
