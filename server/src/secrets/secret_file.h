// Secrets that the user types for an agent: each goes to a file of its own, and the agent is told
// only where that file is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "types/question.h"

namespace morvellan_server::secrets {

// The "secrets" folder of the data folder; it holds nothing else.
std::filesystem::path secrets_folder(const std::filesystem::path& data_folder);

// Writes the text, exactly as typed, to a new owner-only file named by a random UUID in an
// owner-only secrets folder, and returns its path. Fails with "Could not save the secret: " and
// the system's error text, leaving nothing behind.
Result<std::filesystem::path> save_secret_file(const std::filesystem::path& data_folder, std::string_view secret);

// The compact JSON answered to the agent's request: the file and how to use it when a secret was
// saved, else why there is none.
std::string tool_result(types::SecretStatus status, const std::optional<std::filesystem::path>& file);

}  // namespace morvellan_server::secrets
