// The texts a chat's title is made of: the plain title of a first message, the cleaning of a
// model's answer, and the file mentions a message may begin with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/attachment.h"

namespace morvellan_server::threads::title {

inline constexpr std::size_t kPlainTitleChars = 60;
inline constexpr std::size_t kGeneratedTitleChars = 120;

// A model's answer as a title: its first line, without surrounding quotes, apostrophes, backticks
// and white space or final periods, its words joined by one space, at most 120 characters; none
// when nothing is left.
std::optional<std::string> clean_title(std::string_view text);

// The first trimmed line that is no code fence and holds a letter or digit of any script (else the
// first that is no fence), the objective of a "/goal" line, at most 60 characters; empty when the
// text has no such line.
std::string fallback_title(std::string_view text);

// The text after its leading image references ("![…](<…>)") and "@" words that look like paths
// (holding "." or "/"), with the white space around them.
std::string skip_leading_mentions(std::string_view text);

// The same, where an "@" word is also a mention when its rest names one of the attachments or,
// given a project folder, an existing file or folder in it.
std::string split_leading_mentions(std::string_view text, const std::vector<types::Attachment>& attachments,
                                   const std::optional<std::filesystem::path>& project_folder);

}  // namespace morvellan_server::threads::title
