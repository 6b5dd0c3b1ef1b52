#include "provider/opencode/version.h"

#include <atomic>

namespace morvellan_server::provider::opencode {
namespace {

std::atomic<std::uint64_t> chosen_major{1};

}  // namespace

std::uint64_t cli_version() { return chosen_major.load(); }

void set_cli_version(std::uint64_t major) { chosen_major.store(major); }

}  // namespace morvellan_server::provider::opencode
