// What a program is started with: the program, its arguments, working folder, environment changes
// and standard streams.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morvellan_server::system::process {

// The longest one argument, or one "NAME=value" environment string, may be (E2BIG beyond it).
inline constexpr std::size_t kMaxArgString = 131'071;

struct InheritStream {};
struct NullStream {};
struct PipeStream {};
// A descriptor the caller keeps owning; the child gets a copy of it.
struct FdStream {
    int fd = -1;
};
using Stdio = std::variant<InheritStream, NullStream, PipeStream, FdStream>;

// Sets the variable to the value, or removes it when there is no value.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
    bool operator==(const EnvChange&) const = default;
};

struct Command {
    // A name without "/" is looked up on the PATH the child will see.
    std::string program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> cwd;
    // Applied in order on top of the inherited environment; a later change of a name wins.
    std::vector<EnvChange> env;
    // Starts from an empty environment instead of ours: the child gets exactly what `env` sets.
    bool exact_env = false;
    Stdio stdin_stream = InheritStream{};
    Stdio stdout_stream = InheritStream{};
    Stdio stderr_stream = InheritStream{};
    // The child always leads its own process group; this makes it lead its own session too
    // (so it has no controlling terminal).
    bool new_session = false;
    // A terminal's slave side, which the caller keeps owning: the child leads a new session with it
    // as its controlling terminal, on 0, 1 and 2 (the stream fields are not used then).
    int controlling_terminal = -1;

    Command& arg(std::string value) {
        args.push_back(std::move(value));
        return *this;
    }
    Command& set_env(std::string name, std::string value) {
        env.push_back({std::move(name), std::move(value)});
        return *this;
    }
    Command& remove_env(std::string name) {
        env.push_back({std::move(name), std::nullopt});
        return *this;
    }
};

}  // namespace morvellan_server::system::process
