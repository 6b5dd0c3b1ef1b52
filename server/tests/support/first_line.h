// The first line a started child writes on its standard output (Xvfb's -displayfd, a bus
// daemon's address), without its line feed; empty when the child ends first.
#pragma once

#include <unistd.h>

#include <string>

#include "system/process/process.h"

namespace morvellan_test {

inline std::string first_line(morvellan_server::system::process::Child& child) {
    std::string line;
    char c = 0;
    while (::read(child.stdout_pipe().get(), &c, 1) == 1) {
        if (c == '\n') break;
        line += c;
    }
    return line;
}

}  // namespace morvellan_test
