#include "provider/mcp/relay/lines.h"

#include "system/write_all.h"

namespace morvellan_server::provider::mcp::relay {

Status LineWriter::write_line(std::string text) {
    text += '\n';
    std::lock_guard guard(lock_);
    return system::write_all(fd_.get(), text);
}

}  // namespace morvellan_server::provider::mcp::relay
