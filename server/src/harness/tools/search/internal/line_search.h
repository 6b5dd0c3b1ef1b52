// A regular expression (RE2) tested line by line over decoded text, in one pass over a block of
// lines where that gives exactly the per-line results.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "result.h"

namespace re2 {
class RE2;
}

namespace morvellan_server::harness::tools::search::detail {

class LineSearch {
public:
    // RE2's default syntax, made case-insensitive on request; fails with RE2's own error text.
    static Result<LineSearch> compile(std::string_view pattern, bool case_insensitive);

    // Whether the expression matches anywhere in one line (given without its line ending).
    bool matches(std::string_view line) const;

    // Calls `on_match` with the index (from 0) and the text of each matching line of `block`, a
    // UTF-8 text of whole lines split by the line rule (a line feed ends a line, a carriage return
    // before it is dropped with it, a last line without a line feed counts when not empty), until
    // it returns false. The results are those of `matches` on each line; `per_line` forces that
    // way, which tests compare with the one-pass way.
    void matching_lines(std::string_view block, const std::function<bool(std::size_t, std::string_view)>& on_match,
                        bool per_line = false) const;

private:
    std::shared_ptr<const re2::RE2> line_;
    // Multi-line and never crossing a line feed; none when the pattern could tell a line from the
    // whole text (\A, \z, \C, flags that could turn multi-line off).
    std::shared_ptr<const re2::RE2> text_;
};

}  // namespace morvellan_server::harness::tools::search::detail
