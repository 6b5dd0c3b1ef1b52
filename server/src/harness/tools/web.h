// The web page tool: one GET of an http or https URL, its answer as text, HTML turned plain.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

namespace morvellan_server::harness::tools::web {

inline constexpr std::string_view kLogTarget = "morvellan_server::harness::tools::web";

// The most body bytes read (after content decoding), and the most characters of an error page
// quoted.
inline constexpr std::size_t kBodyCap = 300000;
inline constexpr std::size_t kQuotedChars = 2000;

// The page as text (the success text), or the failure text: "Only http and https URLs can be
// fetched", "<url>: <why no answer came>", the read's own error, or "<url> answered 404 Not
// Found\n\n<page>". URLs in texts are shown without their user part and query. A new client per
// call; blocks for at most about 30 seconds.
Result<std::string> fetch_url(std::string_view url);

// fetch_url with another limit for the whole exchange.
Result<std::string> fetch_url_within(std::string_view url, std::chrono::milliseconds whole_limit);

// Whether a content-type value names HTML: visible ASCII and tabs only, and holding "html".
bool is_html_type(std::string_view content_type);

// The text of an HTML page: scripts, styles and tags dropped, line-break tags as line feeds, six
// entities replaced, lines trimmed and runs of empty lines made one.
std::string html_to_text(std::string_view html);

}  // namespace morvellan_server::harness::tools::web
