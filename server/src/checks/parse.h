// Reading a check command's output: how many tests it reported and which of them failed, from the
// summary and failure lines of the usual test runners and build tools.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "types/turn_checks.h"

namespace morvellan_server::checks::parse {

// The scan of find_failures stops once it has this many.
inline constexpr std::size_t kMaxFailuresScanned = 40;
inline constexpr std::size_t kMaxTextChars = 200;

struct TestCount {
    bool found = false;       // a counting line was seen
    std::uint32_t count = 0;  // sums wrap at 2^32
    bool operator==(const TestCount&) const = default;
};

// Never fails: output that matches no rule gives no count.
TestCount count_tests(std::string_view output);

// The failures in the order found; a later line naming a failure already found adds nothing.
std::vector<types::CheckFailure> find_failures(std::string_view output);

// Trimmed at both ends; past 200 characters its first 200 and "…".
std::string cut_text(std::string_view text);
// The ASCII digits after leading white space, when there are some and they fit 32 bits.
std::optional<std::uint32_t> leading_number(std::string_view text);
// The number that ends right before the first occurrence of the word (after the last blank or
// full stop before it).
std::optional<std::uint32_t> number_before(std::string_view text, std::string_view word);
bool has_error_marker(std::string_view line);
// The lines split at line feeds (a final one starts no empty line), each trimmed at its end.
std::vector<std::string_view> trimmed_lines(std::string_view text);

// Adds the failure unless its cleaned name (trimmed, a trailing duration such as " (12ms)"
// dropped, cut) is empty or already taken; the detail is cut the same way.
void add_failure(std::vector<types::CheckFailure>& failures, std::set<std::string, std::less<>>& taken,
                 std::string_view name, std::optional<std::string_view> detail);

}  // namespace morvellan_server::checks::parse
