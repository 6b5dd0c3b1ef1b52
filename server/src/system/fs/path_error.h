// The error of the project file operations; its text is the failing command's rejection text.
#pragma once

#include <string>
#include <variant>

namespace morvellan_server::system::fs {

struct PathError {
    struct OutsideProject {};
    // The message of a failed git command.
    struct Git {
        std::string message;
    };
    // The system's own error text.
    struct Io {
        std::string message;
    };
    struct Other {
        std::string message;
    };
    std::variant<OutsideProject, Git, Io, Other> error;

    static PathError io(int error_number);

    std::string text() const;
    std::string into_text() && { return text(); }
};

}  // namespace morvellan_server::system::fs
