// The terminals' folder in the cache: run folders that earlier launches left are cleared at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace morvellan_server::terminal::range {

inline constexpr std::string_view kLogTarget = "morvellan_server::terminal::range";

// The pid a run folder's name begins with: a signed 32-bit decimal before the first "-"
// ("4242-x", "+7-x"; not "-5-x", "12" or "2147483648-x").
std::optional<long> run_folder_number(std::string_view name);

// Clears "shells" in the cache folder: every run folder goes with what it holds, except one whose
// number is a live process of our own executable. A link goes as a link; its target is untouched.
// Failures are ignored and nothing is logged.
void sweep_stale_sessions(const std::filesystem::path& cache_folder);

}  // namespace morvellan_server::terminal::range
