#include "system/process/stderr_tail.h"

#include "utf8/space.h"

namespace morvellan_server::system::process {

void keep_tail(std::string& tail, std::size_t limit) {
    tail.erase(0, tail.size() - utf8::tail_at_char_boundary(tail, limit).size());
}

}  // namespace morvellan_server::system::process
