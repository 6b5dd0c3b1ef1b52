// Git in a project folder, with a time limit: a hung git must not hold the command for good.
#include "workspace/git.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "threads/ops.h"

namespace morvellan_server::threads::ops {
namespace {

constexpr std::chrono::seconds kGitLimit{120};

}  // namespace

Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
    return workspace::git::run_git_until(folder, args, std::chrono::steady_clock::now() + kGitLimit);
}

}  // namespace morvellan_server::threads::ops
