#include "provider/mcp/relay/lines.h"

#include <sys/socket.h>

#include "system/write_all.h"

namespace morvellan_server::provider::mcp::relay {

Status LineWriter::write_line(std::string text) {
    text += '\n';
    std::lock_guard guard(lock_);
    return system::write_all(fd_.get(), text);
}

Status LineWriter::write_lines(std::string_view lines) {
    std::lock_guard guard(lock_);
    return system::write_all(fd_.get(), lines);
}

void LineWriter::shut_down() { ::shutdown(fd_.get(), SHUT_RDWR); }

void LineWriter::end_writes() { ::shutdown(fd_.get(), SHUT_WR); }

}  // namespace morvellan_server::provider::mcp::relay
