// Glob patterns compiled to one linear-time regular expression (RE2): matching cannot backtrack.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "result.h"

namespace re2 {
class RE2;
}

namespace morvellan_server::harness::tools::search::detail {

// Where "*" and "?" may match a "/": everywhere, or nowhere (then only a "**" component crosses
// folders).
enum class Separators : bool { Crossed, Kept };

// `*`, `?`, classes ([abc], [a-z], [!a] and [^a]; "]" first is a member), braces ({a,b}, nested
// too), "**" as a whole component ("**/", "/**", "/**/"; elsewhere it is a "*"); a backslash is an
// ordinary character. Matching is case-sensitive over Unicode scalar values, and a pattern
// matches a path whole.
class GlobPattern {
public:
    // Fails with the fault's description for an unclosed class or brace.
    static Result<GlobPattern> compile(std::string_view pattern, Separators separators);

    // The path is UTF-8.
    bool matches(std::string_view path) const;

    // The expression the pattern became, for tests.
    const std::string& expression() const { return expression_; }

private:
    std::shared_ptr<const re2::RE2> re_;
    std::string expression_;
    // Every match ends with this text; most paths are turned away by it without the expression.
    std::string tail_;
    // The expression is anything followed by the tail.
    bool tail_only_ = false;
};

}  // namespace morvellan_server::harness::tools::search::detail
