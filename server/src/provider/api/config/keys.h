// API secrets by name (a provider's key, its header values, an MCP server's secrets): kept in the
// desktop keyring, or in `api-keys.json` in the configuration folder when the keyring refuses, with
// a process-wide cache of what was read or stored.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "provider/api/config/providers.h"
#include "result.h"
#include "system/host/login_env.h"

namespace morvellan_server::provider::api::config {

// The keyring entry of a secret: this service, and the account kKeyAccountPrefix + name.
inline constexpr std::string_view kKeyService = "dev.morvellan.ade";
inline constexpr std::string_view kKeyAccountPrefix = "api-provider:";
inline constexpr std::string_view kKeyFileName = "api-keys.json";
// Beside the key file, owner-only: a JSON array of the names whose keyring entries may hold a
// deleted or replaced secret (a delete could not clear the entry, or a store was given up at its
// deadline and may still land). The keyring never answers for them; the next store, delete or
// keyring read clears their entries and then the list.
inline constexpr std::string_view kStaleKeyringFileName = "api-keys-keyring-stale.json";

// The cache, else the key file when it holds the name (the keyring refused that name's last
// write), else the keyring unless the name is listed as stale; what is found is cached.
std::optional<std::string> read_key(std::string_view name);

// Puts the secret in the keyring, removing any copy from the key file and clearing the keyring
// entries of the other names the file holds (false); when the keyring refuses, in the key file
// (true). The key file's error is the only failure; the cache takes the secret only once stored.
// Stores and deletes are serialised, so one waits for another's keyring calls.
Result<bool> store_key(std::string_view name, std::string_view secret);

// Forgets the secret everywhere; a key file that cannot be changed is logged, never returned.
void delete_key(std::string_view name);

// Sets (a text) or removes (none) one member of the key file, which exists only while it has
// members and is always 0600 in a 0700 folder. No write without a configuration folder ("No config
// folder"). A file that cannot be read fails the write with the read's text; one that is no object
// of texts is first kept beside itself as ".bad" (".bad.1" up to ".bad.4" when that is taken: a
// rescued copy is never replaced, and with five kept the write fails). Writers are serialised.
Status write_key_file(std::string_view name, const std::optional<std::string_view>& secret);

// The key file's members; empty when the file is missing, unreadable or no object of texts.
std::map<std::string, std::string> read_key_file();

// The provider's `keyEnv` variable (the process's, then the login shell's) when it names one,
// else its stored key where `keyStore` says (cached).
std::optional<std::string> key_for_provider(const ApiProvider& provider);
// The same with the login shell's variables given (the form above takes the process-wide capture).
std::optional<std::string> key_for_provider(const ApiProvider& provider, const system::host::LoginEnv& login);

// The provider with its empty header values taken, by position, from the stored ":headers" array.
ApiProvider fill_header_values(ApiProvider provider);

// The text with every copy of the secret replaced by "[redacted]": for a service's answer that
// echoes the request before it reaches a log line or an error text.
std::string without_secret(std::string text, const std::optional<std::string>& secret);

}  // namespace morvellan_server::provider::api::config
