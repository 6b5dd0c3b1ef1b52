// The entry point's switch: the helper modes the agents run (hooks, a proxy, bridges), chosen by
// the first argument alone. morvellan-bridge serves them all; morvellan-helper, which the command
// lines written for the agents name, serves the hooks and the proxy itself and runs
// morvellan-bridge for the bridges. The desktop and headless executables answer them too, for
// anyone who calls them so, and are named when no helper stands beside them.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace morvellan::entry {

// A helper mode's body gets the whole command line and returns the process's exit code.
using ModeBody = std::function<int(int argc, char** argv)>;

struct HelperMode {
    std::string_view flag;
    ModeBody run;
};

// The flags, in the order they are compared.
inline constexpr std::string_view kHelperFlags[] = {
    "--opencode-bridge", "--api-bridge", "--permission-hook", "--system-prompt-hook", "--hook", "--mcp-proxy",
};

// The modes this build has, one per flag of kHelperFlags and in its order; a mode not built yet
// prints that it is not available yet and returns 1.
std::vector<HelperMode> helper_modes();

// Writes "<flag>: not available yet" to standard error and returns 1.
int not_available_yet(std::string_view flag);

// Runs the mode whose flag equals the first argument exactly (nothing after it is looked at),
// else `run_desktop`; returns the code the process ends with.
int dispatch(int argc, char** argv, std::span<const HelperMode> modes, const std::function<int()>& run_desktop);

}  // namespace morvellan::entry
