// Entries of the Secret Service's default collection (the desktop keyring), reached through
// libsecret. Every call ends by a deadline, so a stopped service or an unanswered unlock prompt
// costs at most that long.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace morvellan_server::system::secret_service {

// An entry is identified by these two attributes alone.
struct Entry {
    std::string_view service;
    std::string_view account;
};

// Time for the desktop's unlock prompt, and no more.
inline constexpr std::chrono::milliseconds kCallDeadline{30'000};

// The failure text of a call given up at its deadline: the service may still carry it out later.
inline constexpr std::string_view kDeadlinePassed = "The secret service did not answer before the deadline";

// Sets the entry's password (any bytes, NUL included), making the entry when it is missing. No
// bus, no service, no default collection or a locked one is a failure with the service's text,
// the deadline passing one with kDeadlinePassed; neither ever holds the secret.
Status store(const Entry& entry, std::string_view label, std::string_view secret);

// The entry's password; none when there is no such entry or the service cannot be asked.
std::optional<std::string> lookup(const Entry& entry);

// Deletes the entry; a missing entry is no failure. The deadline passing fails with
// kDeadlinePassed.
Status clear(const Entry& entry);

// The deadline of every later call (tests shorten it).
void set_call_deadline(std::chrono::milliseconds deadline);

}  // namespace morvellan_server::system::secret_service
