#include "agents/create.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "agents/agent_file.h"
#include "system/fs/atomic_write.h"
#include "system/os_error.h"
#include "system/write_all.h"

namespace morvellan_server::agents {
namespace {

// Gives the temporary the name unless something holds it already: one step either way.
int place_without_replacing(const std::string& temporary, const std::string& target) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link fails the same way on a taken name.
    if (::link(temporary.c_str(), target.c_str()) != 0) return errno;
    ::unlink(temporary.c_str());
    return 0;
}

Status write_and_place(const system::fs::Temporary& made, std::string_view text, const std::string& target,
                       std::string_view name) {
    // An agent file is the user's document, not a secret.
    if (::fchmod(made.fd, 0644) != 0) return system::os_error(errno);
    MV_TRY(system::write_all(made.fd, text));
    if (::fsync(made.fd) != 0) return system::os_error(errno);
    if (const int error = place_without_replacing(made.path, target); error != 0) {
        if (error == EEXIST) return fail(std::string(kAgentExists) + std::string(name));
        return system::os_error(error);
    }
    return {};
}

}  // namespace

std::string agent_template(std::string_view name) {
    std::string text = "---\nname: ";
    text += name;
    text += "\ndescription:\nmode: subagent\nmodel:\n---\n\nInstructions for the ";
    text += name;
    text += " agent.\n";
    return text;
}

Status create_agent_file(const AgentRegistry& registry, std::string_view name) {
    if (!check_agent_name(name)) return fail(std::string(kBadAgentName));
    const std::filesystem::path target = registry.folder() / (std::string(name) + ".md");
    const system::fs::Temporary made = MV_TRY(system::fs::create_temporary(target));
    const Status placed = write_and_place(made, agent_template(name), target.string(), name);
    ::close(made.fd);
    if (!placed) ::unlink(made.path.c_str());
    return placed;
}

}  // namespace morvellan_server::agents
