#define PCRE2_CODE_UNIT_WIDTH 8
#include "logging/scrub.h"

#include <pcre2.h>

#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.h"
#include "utf8/utf8.h"

namespace morvellan_server::logging::scrub {

namespace {

// The rules are written so that no input makes them backtrack without bound. Where the plain
// form of a rule would retry a long run of name characters from every word boundary inside it
// ("a-a-a-…"), the run is taken possessively and (*SKIP) moves the next attempt past it: every
// later start inside the same run ends at the same place and fails the same way.
constexpr std::string_view kPrivateKey =
    R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|$))";

// Assignments: the name run is taken whole, a cheap look back filters runs by their last word,
// and callout 1 checks that the run from this start really is a name ending in a secret word.
constexpr std::string_view kAssignment = R"((?i)\b(?=[A-Z0-9_.-])([A-Z0-9_.-]*+)(*SKIP))"
                                         R"((?<=key|secret|token|password|passwd|pwd|credential|credentials)(?C1))"
                                         R"(("?\s*[:=]\s*["']?)[^\s"',;]{4,})";
constexpr std::string_view kAssignmentName =
    R"((?i)[A-Z0-9_.-]*(?:api[_-]?key|secret|token|password|passwd|pwd|access[_-]?key|private[_-]?key|credentials?)\z)";

constexpr std::string_view kScheme = R"((?i)\b(bearer|basic|token)\s+[A-Za-z0-9._~+/=-]{16,})";

constexpr std::string_view kUrlCredentials = R"(\b([a-z][a-z0-9+.-]*+(*SKIP)://)[^\s:/@]+:[^\s@/]+@)";

// Well-known token forms, in their order. The web token stands alone (its first segment is the
// one that can fail after a long run); the rule takes whichever of the two starts first, which
// is what one alternation of all twelve forms does, since no two forms start with the same text.
constexpr std::string_view kTokenForms = R"(\b(?:sk-ant-[A-Za-z0-9_-]{16,})"
                                         R"(|sk-(?:proj-)?[A-Za-z0-9_-]{20,})"
                                         R"(|gh[pousr]_[A-Za-z0-9]{20,})"
                                         R"(|github_pat_[A-Za-z0-9_]{20,})"
                                         R"(|glpat-[A-Za-z0-9_-]{20,})"
                                         R"(|xox[abposr]-[A-Za-z0-9-]{10,})"
                                         R"(|(?:AKIA|ASIA)[0-9A-Z]{16})"
                                         R"(|AIza[0-9A-Za-z_-]{35})"
                                         R"(|hf_[A-Za-z0-9]{30,})"
                                         R"(|npm_[A-Za-z0-9]{36})"
                                         R"(|(?:sk|rk)_live_[0-9A-Za-z]{20,}))";
constexpr std::string_view kWebToken = R"(\beyJ[A-Za-z0-9_-]{10,}+(*SKIP)\.[A-Za-z0-9_-]{10,}+\.[A-Za-z0-9_-]{10,})";

constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;

// Match data for one thread: one block for the rule being run, one for the check inside callout 1.
struct ThreadMatchData {
    pcre2_match_data* outer = pcre2_match_data_create(8, nullptr);
    pcre2_match_data* inner = pcre2_match_data_create(2, nullptr);
    ~ThreadMatchData() {
        pcre2_match_data_free(outer);
        pcre2_match_data_free(inner);
    }
};

ThreadMatchData& match_data() {
    thread_local ThreadMatchData data;
    return data;
}

class Regex {
public:
    Regex() = default;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    Regex(Regex&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}
    Regex& operator=(Regex&& other) noexcept {
        std::swap(code_, other.code_);
        return *this;
    }
    ~Regex() { pcre2_code_free(code_); }

    static std::optional<Regex> compile(std::string_view pattern, std::uint32_t extra = 0) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                         kCompileOptions | extra, &error, &offset, nullptr);
        if (code == nullptr) return std::nullopt;
        Regex r;
        r.code_ = code;
        // Without JIT the interpreter still gives the same matches, only slower.
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        return r;
    }

    pcre2_code* code() const { return code_; }

private:
    pcre2_code* code_ = nullptr;
};

struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

// The outcome of looking for the next match.
enum class Found : std::uint8_t { Match, None, EngineError };

struct MatchResult {
    Found found = Found::None;
    Span whole;
    std::array<std::optional<Span>, 3> groups{};  // groups 1 and 2 (index 0 unused)
};

MatchResult find(const Regex& re, std::string_view text, std::size_t from, pcre2_match_context* context) {
    MatchResult out;
    pcre2_match_data* md = match_data().outer;
    const int rc = pcre2_match(re.code(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md, context);
    if (rc == PCRE2_ERROR_NOMATCH) return out;
    if (rc < 0) {
        out.found = Found::EngineError;
        return out;
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.found = Found::Match;
    out.whole = {ov[0], ov[1]};
    for (int g = 1; g < 3 && g < rc; ++g) {
        if (ov[2 * g] != PCRE2_UNSET) out.groups[g] = Span{ov[2 * g], ov[2 * g + 1]};
    }
    return out;
}

// A replacement: literal texts and group references.
using Segment = std::variant<std::string_view, int>;

enum class RuleKind : std::uint8_t { Single, Assignment, TokenForms };

struct Rule {
    RuleKind kind = RuleKind::Single;
    Regex main;
    Regex second;  // the web token form of the token rule
    std::vector<Segment> replacement;
};

struct Table {
    std::vector<Rule> rules;
    Regex assignment_name;
    pcre2_match_context* assignment_context = nullptr;
};

// Callout 1 of the assignment rule: the run from the attempt's start to here must be a name that
// ends in a secret word, checked on its own so that nothing before the start can count.
int check_assignment_name(pcre2_callout_block* block, void* data) {
    const auto* name = static_cast<const Regex*>(data);
    const std::size_t start = block->start_match;
    const std::size_t len = block->current_position - start;
    const int rc = pcre2_match(name->code(), block->subject + start, len, 0, 0, match_data().inner, nullptr);
    return rc > 0 ? 0 : 1;
}

const Table& table() {
    static const Table* built = [] {
        auto* t = new Table;
        auto name = Regex::compile(kAssignmentName, PCRE2_ANCHORED);
        if (name) t->assignment_name = std::move(*name);
        t->assignment_context = pcre2_match_context_create(nullptr);
        pcre2_set_callout(t->assignment_context, check_assignment_name, &t->assignment_name);

        auto add = [&](RuleKind kind, std::string_view pattern, std::string_view second, std::vector<Segment> repl) {
            auto main = Regex::compile(pattern);
            if (!main) return;
            Rule r;
            r.kind = kind;
            r.main = std::move(*main);
            if (!second.empty()) {
                auto s = Regex::compile(second);
                if (!s) return;
                r.second = std::move(*s);
            }
            if (kind == RuleKind::Assignment && t->assignment_name.code() == nullptr) return;
            r.replacement = std::move(repl);
            t->rules.push_back(std::move(r));
        };
        add(RuleKind::Single, kPrivateKey, {}, {std::string_view("[REDACTED PRIVATE KEY]")});
        add(RuleKind::Assignment, kAssignment, {}, {1, 2, std::string_view("[REDACTED]")});
        add(RuleKind::Single, kScheme, {}, {1, std::string_view(" [REDACTED]")});
        add(RuleKind::Single, kUrlCredentials, {}, {1, std::string_view("[REDACTED]@")});
        add(RuleKind::TokenForms, kTokenForms, kWebToken, {std::string_view("[REDACTED]")});
        return t;
    }();
    return *built;
}

// Runs one rule over the text: every non-overlapping match, left to right. A rule that finds
// nothing hands back nullopt so the caller keeps its text.
class RuleRun {
public:
    RuleRun(const Rule& rule, const Table& t, std::string_view text) : rule_(rule), table_(t), text_(text) {}

    MatchResult next(std::size_t from) {
        switch (rule_.kind) {
            case RuleKind::Single: return find(rule_.main, text_, from, nullptr);
            case RuleKind::Assignment: return find(rule_.main, text_, from, table_.assignment_context);
            case RuleKind::TokenForms: return next_token(from);
        }
        return {};
    }

private:
    // The earlier of the two patterns' next matches; a match found earlier is kept while it still
    // lies ahead, so each pattern scans the text once.
    MatchResult next_token(std::size_t from) {
        refresh(forms_, rule_.main, from);
        refresh(web_, rule_.second, from);
        if (forms_->found == Found::EngineError || web_->found == Found::EngineError) return *forms_;
        const bool have_forms = forms_->found == Found::Match;
        const bool have_web = web_->found == Found::Match;
        if (have_forms && (!have_web || forms_->whole.start <= web_->whole.start)) return *forms_;
        if (have_web) return *web_;
        return {};
    }

    void refresh(std::optional<MatchResult>& cached, const Regex& re, std::size_t from) {
        if (cached && cached->found == Found::None) return;
        if (cached && cached->found == Found::Match && cached->whole.start >= from) return;
        cached = find(re, text_, from, nullptr);
    }

    const Rule& rule_;
    const Table& table_;
    std::string_view text_;
    std::optional<MatchResult> forms_;
    std::optional<MatchResult> web_;
};

std::optional<std::string> apply(const Rule& rule, const Table& t, std::string_view text) {
    RuleRun run(rule, t, text);
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    bool changed = false;
    while (from <= text.size()) {
        const MatchResult m = run.next(from);
        if (m.found == Found::None) break;
        if (!changed) out.reserve(text.size() + 64);
        changed = true;
        out.append(text, copied, (m.found == Found::Match ? m.whole.start : from) - copied);
        if (m.found == Found::EngineError) {
            // The engine gave up (a resource limit): hide the rest rather than let a secret through.
            out += "[REDACTED]";
            return out;
        }
        for (const Segment& p : rule.replacement) {
            if (const auto* lit = std::get_if<std::string_view>(&p)) {
                out += *lit;
            } else if (const auto& g = m.groups[static_cast<std::size_t>(std::get<int>(p))]) {
                out.append(text, g->start, g->end - g->start);
            }
        }
        copied = m.whole.end;
        from = m.whole.end > m.whole.start ? m.whole.end : m.whole.end + 1;
    }
    if (!changed) return std::nullopt;
    if (copied < text.size()) out.append(text, copied);
    return out;
}

template <class V>
void scrub_value(V& value, bool sensitive) {
    if (value.is_string()) {
        if (sensitive) {
            value = "[REDACTED]";
        } else {
            auto& s = value.template get_ref<std::string&>();
            s = truncate_chars(scrub_text(s), kJsonStringLimit);
        }
    } else if (value.is_array()) {
        for (auto& element : value) scrub_value(element, sensitive);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            scrub_value(it.value(), sensitive || is_sensitive_name(it.key()));
        }
    }
}

}  // namespace

std::string scrub_text(std::string_view text) {
    const Table& t = table();
    std::string current(text);
    for (const Rule& rule : t.rules) {
        if (auto replaced = apply(rule, t, current)) current = std::move(*replaced);
    }
    return current;
}

void scrub_json(json::Value& value, bool sensitive) { scrub_value(value, sensitive); }
void scrub_json(json::OrderedValue& value, bool sensitive) { scrub_value(value, sensitive); }

std::string truncate_chars(std::string_view text, std::size_t limit) {
    const std::size_t cut = utf8::char_offset(text, limit);
    if (cut >= text.size()) return std::string(text);
    std::string out(text.substr(0, cut));
    out += "\xE2\x80\xA6(+";
    out += std::to_string(utf8::char_count(text.substr(cut)));
    out += " chars)";
    return out;
}

bool is_sensitive_name(std::string_view name) {
    std::string n;
    n.reserve(name.size());
    for (char c : name) {
        if (c >= 'A' && c <= 'Z')
            n.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            n.push_back(c);
    }
    const std::string_view v(n);
    for (std::string_view end :
         {"apikey", "token", "secret", "password", "authorization", "cookie", "headers", "credential"}) {
        if (v.ends_with(end)) return true;
    }
    return false;
}

std::size_t compiled_rule_count() { return table().rules.size(); }

std::size_t count_matches(std::string_view text) {
    const Table& t = table();
    std::size_t count = 0;
    for (const Rule& rule : t.rules) {
        RuleRun run(rule, t, text);
        std::size_t from = 0;
        while (from <= text.size()) {
            const MatchResult m = run.next(from);
            if (m.found != Found::Match) break;
            ++count;
            from = m.whole.end > m.whole.start ? m.whole.end : m.whole.end + 1;
        }
    }
    return count;
}

}  // namespace morvellan_server::logging::scrub
