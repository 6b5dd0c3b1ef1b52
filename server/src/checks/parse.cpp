#include "checks/parse.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

#include "system/lines.h"
#include "utf8/space.h"
#include "utf8/utf8.h"

namespace morvellan_server::checks::parse {
namespace {

using namespace std::string_view_literals;
using types::CheckFailure;
using Failures = std::vector<CheckFailure>;
using Taken = std::set<std::string, std::less<>>;

// Most lines start and end with a byte that is plainly no space: they need no Unicode trim.
inline bool plain_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && !((b >= 0x09 && b <= 0x0D) || b == 0x20);
}
inline std::string_view trim_start(std::string_view t) {
    if (t.empty() || plain_byte(t.front())) return t;
    // Indented lines open with blanks: those need no call.
    std::size_t blanks = 0;
    while (blanks < t.size() && t[blanks] == ' ') ++blanks;
    t.remove_prefix(blanks);
    return t.empty() || plain_byte(t.front()) ? t : utf8::trim_space_start(t);
}
inline std::string_view trim_end(std::string_view t) {
    return t.empty() || plain_byte(t.back()) ? t : utf8::trim_space_end(t);
}

std::string_view after(std::string_view text, std::string_view prefix) { return text.substr(prefix.size()); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
    return text;
}

// The lines that no generic error line may describe: npm's and cargo's own summaries.
bool is_generic_error(std::string_view t) {
    return has_error_marker(t) && !t.starts_with("test result:") && !t.starts_with("error: test failed") &&
           !t.starts_with("npm error") && !t.starts_with("npm ERR!") && t.find("ELIFECYCLE") == std::string_view::npos;
}

// The lines of a text, each trimmed at its end, read one at a time: the scans keep no list of them,
// and a copy of the reader looks ahead without moving it.
class LineReader {
public:
    explicit LineReader(std::string_view text) : lines_(text) {}
    bool next(std::string_view& line) {
        if (!next_untrimmed(line)) return false;
        line = trim_end(line);
        return true;
    }
    // The line as it stands, for a caller that trims only the lines it reads further.
    bool next_untrimmed(std::string_view& line) { return lines_.next(line); }

private:
    system::Lines lines_;
};

// pytest's and its collector's words for a run without tests, anywhere in a line.
constexpr std::string_view kNoneRan = "no tests ran";
constexpr std::string_view kNoneCollected = "collected 0 items";

bool says_none_ran(std::string_view text) {
    return text.find(kNoneRan) != std::string_view::npos || text.find(kNoneCollected) != std::string_view::npos;
}

bool none_ran_at(std::string_view text, std::size_t at) {
    const std::string_view rest = text.substr(at);
    return rest.starts_with(kNoneRan) || rest.starts_with(kNoneCollected);
}

// Where the first of the two phrases starts from `from` on, in one pass: a block at a time, a
// position is a candidate when the first and last bytes of a phrase stand where they would, and
// only a candidate is compared whole. Two memmem passes cost twice the text.
std::size_t find_none_ran(std::string_view text, std::size_t from) {
    const std::size_t size = text.size();
    std::size_t at = from;
#if defined(__SSE2__)
    constexpr std::size_t kBlock = 16;
    constexpr std::size_t kReach = kNoneCollected.size() - 1;
    static_assert(kNoneCollected.size() >= kNoneRan.size());
    const char* const bytes = text.data();
    auto load = [&](std::size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)); };
    const __m128i ran_first = _mm_set1_epi8(kNoneRan.front()), ran_last = _mm_set1_epi8(kNoneRan.back());
    const __m128i none_first = _mm_set1_epi8(kNoneCollected.front());
    const __m128i none_last = _mm_set1_epi8(kNoneCollected.back());
    for (; size >= kBlock + kReach && at <= size - kBlock - kReach; at += kBlock) {
        const __m128i head = load(at);
        const __m128i ran =
            _mm_and_si128(_mm_cmpeq_epi8(head, ran_first), _mm_cmpeq_epi8(load(at + kNoneRan.size() - 1), ran_last));
        const __m128i none =
            _mm_and_si128(_mm_cmpeq_epi8(head, none_first), _mm_cmpeq_epi8(load(at + kReach), none_last));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(ran, none))); mask != 0;
             mask &= mask - 1) {
            const std::size_t candidate = at + static_cast<std::size_t>(std::countr_zero(mask));
            if (none_ran_at(text, candidate)) return candidate;
        }
    }
#endif
    for (; at + kNoneRan.size() <= size; ++at)
        if ((text[at] == kNoneRan.front() || text[at] == kNoneCollected.front()) && none_ran_at(text, at)) return at;
    return std::string_view::npos;
}

void count_line(std::string_view t, TestCount& total) {
    auto add = [&](std::uint32_t n) {
        total.count += n;
        total.found = true;
    };
    for (std::string_view prefix : {"\u2139 tests "sv, "# tests "sv})
        if (t.starts_with(prefix)) return add(leading_number(after(t, prefix)).value_or(0));
    if (t.starts_with("test result: ")) {
        const std::string_view rest = after(t, "test result: ");
        if (auto passed = number_before(rest, " passed")) add(*passed + number_before(rest, " failed").value_or(0));
        return;
    }
    if (t.starts_with("Tests:")) {
        const std::string_view rest = after(t, "Tests:");
        const auto words = utf8::split_at_space(rest);
        if (words.size() < 2 || !utf8::trim_space_end(rest).ends_with("total")) return;
        for (std::size_t i = words.size() - 1; i-- > 0;)
            if (auto n = leading_number(words[i])) return add(*n);
        return;
    }
    if (t.starts_with("Tests ")) {
        const std::string_view rest = after(t, "Tests ");
        const std::size_t open = rest.find('(');
        if (open == std::string_view::npos) return;
        if (auto n = leading_number(rest.substr(open + 1))) add(*n);
        return;
    }
    if (t == "0 passing" || (t.starts_with("? ") && t.find("[no test files]") != std::string_view::npos))
        total.found = true;
    else if (t.starts_with("ok ") && t.find('\t') != std::string_view::npos && !says_none_ran(t))
        add(1);
}

// Only a line that opens as one of the rules above can count: the rest are passed over at their
// first byte. The line's end is not trimmed yet.
bool may_count(std::string_view t) {
    if (t.empty()) return false;
    switch (t.front()) {
        case '\xE2': return t.starts_with("\u2139 tests ");
        case '#': return t.starts_with("# tests ");
        case 't': return t.starts_with("test result: ");
        case 'T': return t.starts_with("Tests");
        case '0': return t.starts_with("0 passing");
        case '?': return t.starts_with("? ");
        case 'o': return t.starts_with("ok ");
        default: return false;
    }
}

// And only a line that opens as one of the failure rules can name one.
bool may_name_failure(std::string_view t) {
    if (t.empty()) return false;
    switch (t.front()) {
        case 'f': return t.starts_with("failures:");
        case 'F': return t.starts_with("FAIL");
        case '\xE2': return t.starts_with("\xE2\x9C");
        case '\xC3': return t.starts_with("\xC3\x97");
        case 'n': return t.starts_with("not ok ");
        case '-': return t.starts_with("--- FAIL: ");
        case 't': return t.starts_with("test ") || t.starts_with("thread '");
        default: return false;
    }
}

// What a TAP diagnostic block tells about the failure; `following` reads the lines that follow its line.
std::optional<std::string> tap_detail(LineReader following) {
    std::string_view line;
    if (!following.next(line) || utf8::trim_space(line) != "---") return std::nullopt;
    std::optional<std::string_view> name;
    std::optional<std::string_view> error;
    while (following.next(line)) {
        const std::string_view t = utf8::trim_space(line);
        if (t == "...") break;
        if (t.starts_with("name: ")) {
            name = strip_quotes(utf8::trim_space(after(t, "name: ")));
        } else if (t.starts_with("error: ")) {
            const std::string_view rest = after(t, "error: ");
            if (rest.starts_with('|') || rest.starts_with('>')) {
                // The value's line is still read as the block's next line.
                LineReader value = following;
                std::string_view value_line;
                error =
                    value.next(value_line) ? std::optional(strip_quotes(utf8::trim_space(value_line))) : std::nullopt;
            } else {
                error = strip_quotes(utf8::trim_space(rest));
            }
        }
    }
    if (!name && !error) return std::nullopt;
    if (!error) return std::string(*name);
    if (!name || error->starts_with(*name)) return std::string(*error);
    return std::string(*name) + ": " + std::string(*error);
}

// "not ok N - description": false when a TODO or SKIP directive makes it ignored.
bool tap_failure(std::string_view rest, const LineReader& following, Failures& failures, Taken& taken) {
    std::size_t digits = 0;
    while (digits < rest.size() && is_ascii_digit(rest[digits])) ++digits;
    std::string_view description = utf8::trim_space_start(rest.substr(digits));
    if (description.starts_with("- ")) description.remove_prefix(2);
    if (const std::size_t hash = description.rfind(" # "); hash != std::string_view::npos) {
        std::string directive(description.substr(hash + 3));
        for (char& c : directive)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (directive.size() >= 4 && (directive.starts_with("TODO") || directive.starts_with("SKIP"))) return false;
    }
    const auto detail = tap_detail(following);
    add_failure(failures, taken, description,
                detail ? std::optional<std::string_view>(*detail) : std::optional<std::string_view>());
    return true;
}

// The name of a panic line, "thread 'NAME' panicked at …" with an optional " (digits)" before
// "panicked at" (cargo 1.95 adds the thread's number), and where the line's own message starts
// in the old inline form ("panicked at 'message', file:line:col").
struct Panic {
    std::string_view name;
    std::optional<std::string_view> inline_message;
};

std::optional<Panic> panic_line(std::string_view t) {
    if (!t.starts_with("thread '")) return std::nullopt;
    const std::string_view rest = after(t, "thread '");
    constexpr std::string_view kPanicked = "panicked at ";
    for (std::size_t quote = rest.find("' "); quote != std::string_view::npos; quote = rest.find("' ", quote + 1)) {
        std::string_view tail = rest.substr(quote + 2);
        if (tail.starts_with('(')) {
            std::size_t digits = 1;
            while (digits < tail.size() && is_ascii_digit(tail[digits])) ++digits;
            if (digits == 1 || !tail.substr(digits).starts_with(") ")) continue;
            tail.remove_prefix(digits + 2);
        }
        if (!tail.starts_with(kPanicked)) continue;
        Panic panic{rest.substr(0, quote), std::nullopt};
        const std::string_view place = tail.substr(kPanicked.size());
        if (place.starts_with('\'')) {
            std::string_view message = place.substr(1);
            const std::size_t end = message.rfind("', ");
            panic.inline_message = message.substr(0, end != std::string_view::npos ? end : message.rfind('\''));
        }
        return panic;
    }
    return std::nullopt;
}

}  // namespace

std::string cut_text(std::string_view text) {
    const std::string_view trimmed = utf8::trim_space(text);
    const std::size_t head = utf8::char_offset(trimmed, kMaxTextChars);
    if (head >= trimmed.size()) return std::string(trimmed);
    return std::string(trimmed.substr(0, head)) + "\u2026";
}

std::optional<std::uint32_t> leading_number(std::string_view text) {
    text = utf8::trim_space_start(text);
    std::size_t digits = 0;
    std::uint64_t value = 0;
    while (digits < text.size() && is_ascii_digit(text[digits])) {
        value = value * 10 + static_cast<std::uint64_t>(text[digits] - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> number_before(std::string_view text, std::string_view word) {
    const std::size_t at = text.find(word);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view before = text.substr(0, at);
    if (const std::size_t cut = before.find_last_of(" ."); cut != std::string_view::npos) before.remove_prefix(cut + 1);
    return leading_number(before);
}

bool has_error_marker(std::string_view line) {
    for (std::string_view marker : {"Error"sv, "error:"sv, "AssertionError"sv, "assertion failed"sv, "FAILED"sv,
                                    "FAIL "sv, "make: ***"sv, "*** ["sv, "panicked at"sv})
        if (line.find(marker) != std::string_view::npos) return true;
    return false;
}

std::vector<std::string_view> trimmed_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    LineReader reader(text);
    for (std::string_view line; reader.next(line);) lines.push_back(line);
    return lines;
}

void add_failure(Failures& failures, Taken& taken, std::string_view name, std::optional<std::string_view> detail) {
    name = utf8::trim_space(name);
    if (const std::size_t open = name.rfind(" ("); open != std::string_view::npos) {
        const std::string_view tail = name.substr(open + 2);
        if (tail.ends_with(')')) {
            std::string_view inner = tail.substr(0, tail.size() - 1);
            if (inner.ends_with('s')) {
                while (inner.ends_with("ms")) inner.remove_suffix(2);
                while (inner.ends_with('s')) inner.remove_suffix(1);
                inner = utf8::trim_space(inner);
                const bool plain = inner.find_first_not_of("0123456789.") == std::string_view::npos;
                const std::string_view head = utf8::trim_space(name.substr(0, open));
                if (plain && !head.empty()) name = head;
            }
        }
    }
    std::string cut = cut_text(name);
    if (cut.empty() || taken.contains(cut)) return;
    taken.insert(cut);
    failures.push_back(CheckFailure{std::move(cut), detail ? cut_text(*detail) : std::string()});
}

TestCount count_tests(std::string_view output) {
    TestCount total;
    LineReader lines(output);
    for (std::string_view line; lines.next_untrimmed(line);)
        if (const std::string_view t = trim_start(line); may_count(t)) count_line(trim_end(t), total);
    // Neither phrase holds a line feed, so one search of the whole text finds every line with one;
    // such a line counts unless a number rule above has taken it.
    for (std::size_t at = find_none_ran(output, 0); at != std::string_view::npos && !total.found;
         at = find_none_ran(output, at + 1)) {
        const std::size_t from = output.rfind('\n', at) + 1;
        const std::size_t to = std::min(output.find('\n', at), output.size());
        const std::string_view t = utf8::trim_space(output.substr(from, to - from));
        const bool taken = t.starts_with("\u2139 tests ") || t.starts_with("# tests ") ||
                           t.starts_with("test result: ") || t.starts_with("Tests:") || t.starts_with("Tests ");
        if (!taken) total.found = true;
    }
    return total;
}

std::vector<CheckFailure> find_failures(std::string_view output) {
    Failures failures;
    Taken taken;
    bool marked = false;
    std::size_t last = 0;
    auto mark = [&](std::size_t i) {
        marked = true;
        last = i;
    };
    // An error line just after a failure without details describes it. The marker search is the
    // costly test: only a line that may become a detail makes it.
    auto take_detail = [&](std::size_t i, std::string_view t) {
        if (failures.empty() || !marked || i - last > 3 || !failures.back().detail.empty()) return;
        if (!is_generic_error(t)) return;
        failures.back().detail = cut_text(t);
        marked = false;
    };
    LineReader lines(output);
    std::string_view line;
    for (std::size_t i = 0; failures.size() < kMaxFailuresScanned && lines.next(line); ++i) {
        const std::string_view t = trim_start(line);
        if (!may_name_failure(t)) {
            take_detail(i, t);
            continue;
        }
        if (line == "failures:") {
            bool listed = false;
            LineReader block = lines;
            for (std::string_view next; block.next(next);) {
                std::string_view entry = utf8::trim_space(next);
                if (entry.empty() || entry.starts_with("test result:")) break;
                if (entry.size() >= 10 && entry.starts_with("---- ") && entry.ends_with(" ----"))
                    entry = entry.substr(5, entry.size() - 10);
                add_failure(failures, taken, entry, std::nullopt);
                listed = true;
            }
            if (listed) mark(i);
            continue;
        }
        if (t.starts_with("FAILED ")) {
            const std::string_view rest = after(t, "FAILED ");
            const std::size_t dash = rest.find(" - ");
            if (dash == std::string_view::npos)
                add_failure(failures, taken, rest, std::nullopt);
            else
                add_failure(failures, taken, rest.substr(0, dash), rest.substr(dash + 3));
            mark(i);
            continue;
        }
        bool ticked = false;
        for (std::string_view prefix : {"FAIL "sv, "\u2717 "sv, "\u00d7 "sv, "\u2716 "sv}) {
            if (!t.starts_with(prefix)) continue;
            ticked = true;
            const std::string_view name = utf8::trim_space(after(t, prefix));
            if (!name.ends_with(':')) {
                add_failure(failures, taken, name, std::nullopt);
                mark(i);
            }
            break;
        }
        if (ticked) continue;
        if (t.starts_with("not ok ")) {
            if (tap_failure(after(t, "not ok "), lines, failures, taken)) mark(i);
            continue;
        }
        if (t.starts_with("--- FAIL: ")) {
            const std::string_view rest = after(t, "--- FAIL: ");
            const auto words = utf8::split_at_space(rest);
            add_failure(failures, taken, words.empty() ? rest : words.front(), std::nullopt);
            mark(i);
            continue;
        }
        if (t.starts_with("test ") && t.size() >= 16 && t.ends_with(" ... FAILED")) {
            add_failure(failures, taken, t.substr(5, t.size() - 5 - 11), std::nullopt);
            mark(i);
            continue;
        }
        if (auto panic = panic_line(t)) {
            std::optional<std::string> detail;
            LineReader following = lines;
            std::string_view next;
            if (panic->inline_message)
                detail = cut_text(*panic->inline_message);
            else if (following.next(next))
                detail = cut_text(next);
            add_failure(failures, taken, panic->name, detail);
            if (detail)
                for (auto& failure : failures)
                    if (failure.name == panic->name && failure.detail.empty()) failure.detail = *detail;
            continue;
        }
        take_detail(i, t);
    }
    if (failures.empty()) {
        LineReader again(output);
        while (failures.size() < kMaxFailuresScanned && again.next(line)) {
            const std::string_view t = utf8::trim_space(line);
            if (is_generic_error(t)) add_failure(failures, taken, t, std::nullopt);
        }
    }
    return failures;
}

}  // namespace morvellan_server::checks::parse
