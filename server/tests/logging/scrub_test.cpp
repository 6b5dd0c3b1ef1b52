#define PCRE2_CODE_UNIT_WIDTH 8
#include "logging/scrub.h"

#include <gtest/gtest.h>
#include <pcre2.h>

#include <random>
#include <string>
#include <vector>

#include "json/value.h"
#include "support/result_assert.h"

namespace {

using namespace morvellan_server;
using logging::scrub::scrub_json;
using logging::scrub::scrub_text;
using logging::scrub::truncate_chars;

TEST(Scrub, EveryRuleCompiles) { EXPECT_EQ(logging::scrub::compiled_rule_count(), 5u); }

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

TEST(Scrub, Table) {
    const std::string ghp = "ghp_" + std::string(36, 'a');
    const std::vector<Case> cases = {
        {"key block without END runs to the end", "before -----BEGIN RSA PRIVATE KEY-----\nMIIEow\nlast line\n",
         "before [REDACTED PRIVATE KEY]"},
        {"two key blocks keep the text between",
         "-----BEGIN PRIVATE KEY-----\nA\n-----END PRIVATE KEY----- mid -----BEGIN OPENSSH PRIVATE KEY-----\nB\n"
         "-----END EC PRIVATE KEY-----!",
         "[REDACTED PRIVATE KEY] mid [REDACTED PRIVATE KEY]!"},
        {"key marker is case-sensitive", "-----begin private key-----\nabc", "-----begin private key-----\nabc"},
        {"short assignment stays", "password=abc", "password=abc"},
        {"assignment of four", "password=abcd", "password=[REDACTED]"},
        {"prefixed name stays whole, closing quote stays", "MY_SERVICE_TOKEN='abcdefgh' next",
         "MY_SERVICE_TOKEN='[REDACTED]' next"},
        {"json-like keeps its quotes", R"({"api_key": "abcd1234", "n": 1})", R"({"api_key": "[REDACTED]", "n": 1})"},
        {"value stops at comma", "secret: s3cr3tvalue, other", "secret: [REDACTED], other"},
        {"name case does not matter", "Access-Key = AbCdEfGh", "Access-Key = [REDACTED]"},
        {"credentials name", "aws.credentials=xyzw", "aws.credentials=[REDACTED]"},
        {"scheme with short credential stays", "Bearer abc123", "Bearer abc123"},
        {"scheme keeps its case, line break becomes a space", "Authorization: BEARER\nabcdefghijklmnopqrstuvwxyz",
         "Authorization: BEARER [REDACTED]"},
        {"token scheme", "token abcdefghijklmnop", "token [REDACTED]"},
        {"url user without password stays", "https://user@example.com/x", "https://user@example.com/x"},
        {"url user and password", "clone https://bob:hunter2@example.com/repo.git",
         "clone https://[REDACTED]@example.com/repo.git"},
        {"anthropic key", "key sk-ant-api03-abcdefghijklmnop end", "key [REDACTED] end"},
        {"openai project key", "sk-proj-abcdefghijklmnopqrstuvwx", "[REDACTED]"},
        {"github classic", "use " + ghp, "use [REDACTED]"},
        {"github prefix case matters", "GHP_" + std::string(36, 'a'), "GHP_" + std::string(36, 'a')},
        {"github fine-grained", "github_pat_11ABCDEFG0123456789_abcdef", "[REDACTED]"},
        {"gitlab", "glpat-abcdefghij0123456789", "[REDACTED]"},
        {"slack", "xoxb-1234567890-abc", "[REDACTED]"},
        {"aws exact count leaves the rest", "AKIAABCDEFGHIJKLMNOPXYZ", "[REDACTED]XYZ"},
        {"aws temporary", "ASIA0123456789ABCDEF", "[REDACTED]"},
        {"google exact count", "AIza" + std::string(35, 'x') + "yy", "[REDACTED]yy"},
        {"hugging face", "hf_" + std::string(30, 'Q'), "[REDACTED]"},
        {"npm exact count", "npm_" + std::string(36, 'z') + "9", "[REDACTED]9"},
        {"stripe restricted", "rk_live_" + std::string(24, '7'), "[REDACTED]"},
        {"web token", "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NSJ9.c2lnbmF0dXJlMTIz done", "jwt [REDACTED] done"},
        {"assignment hides a token from the token rule", "api_key=" + ghp, "api_key=[REDACTED]"},
        {"several kinds in one text", "password=hunter22 and Bearer abcdefghijklmnopqrst and " + ghp,
         "password=[REDACTED] and Bearer [REDACTED] and [REDACTED]"},
        {"nothing to find", "plain text, nothing here", "plain text, nothing here"},
        {"stray bytes do not stop the rules", "\xff\xfe password=abcdef \xc3", "\xff\xfe password=[REDACTED] \xc3"},
    };
    for (const Case& c : cases) EXPECT_EQ(scrub_text(c.in), c.out) << c.name;
}

TEST(Scrub, JsonBlanksSensitiveMembersAtAnyDepth) {
    auto v = json::parse(R"({
        "apiKey": "k", "x-api-key": "", "OPENAI_API_KEY": {"nested": ["a", 1, true, null]},
        "accessToken": 42, "extraHeaders": ["h1", "h2"], "tokenCount": "Bearer abcdefghijklmnopqrstu",
        "credentials": "password=abcdef", "list": [{"secret": "s"}]
    })");
    MV_ASSERT_OK(v);
    scrub_json(*v);
    EXPECT_EQ(json::write_text(*v),
              R"({"OPENAI_API_KEY":{"nested":["[REDACTED]",1,true,null]},"accessToken":42,"apiKey":"[REDACTED]",)"
              R"("credentials":"password=[REDACTED]","extraHeaders":["[REDACTED]","[REDACTED]"],)"
              R"("list":[{"secret":"[REDACTED]"}],"tokenCount":"Bearer [REDACTED]","x-api-key":"[REDACTED]"})");
}

TEST(Scrub, JsonKeepsOrderAndCutsStringsAfterScrubbing) {
    auto v = json::parse_ordered(R"({"z": "password=)" + std::string(400, 'a') + R"(", "a": ")" +
                                 std::string(301, 'b') + R"("})");
    MV_ASSERT_OK(v);
    scrub_json(*v);
    EXPECT_EQ(v->begin().key(), "z");
    EXPECT_EQ((*v)["z"], "password=[REDACTED]");
    EXPECT_EQ((*v)["a"], std::string(300, 'b') + "\xE2\x80\xA6(+1 chars)");
}

TEST(Scrub, SensitiveNames) {
    for (const char* name : {"apiKey", "x-api-key", "OPENAI_API_KEY", "accessToken", "extraHeaders", "Cookie",
                             "proxy.authorization", "db_password", "clientSecret", "aws credential"}) {
        EXPECT_TRUE(logging::scrub::is_sensitive_name(name)) << name;
    }
    for (const char* name : {"tokenCount", "credentials", "keys", "name", "tökenx"}) {
        EXPECT_FALSE(logging::scrub::is_sensitive_name(name)) << name;
    }
}

TEST(Scrub, TruncateCountsCharacters) {
    EXPECT_EQ(truncate_chars("abcdef", 4), "abcd\xE2\x80\xA6(+2 chars)");
    EXPECT_EQ(truncate_chars("abcd", 4), "abcd");
    EXPECT_EQ(truncate_chars("abcde", 4), "abcd\xE2\x80\xA6(+1 chars)");
    EXPECT_EQ(truncate_chars("\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 2),
              "\xC3\xA9\xC3\xA9\xE2\x80\xA6(+2 chars)");
    EXPECT_EQ(truncate_chars("", 0), "");
}

// The rules as plain patterns, each applied as one global replacement: what the scrubber must
// match. The scrubber's own forms avoid the plain forms' unbounded retries.
class PlainRules {
public:
    PlainRules() {
        add(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|$))",
            "[REDACTED PRIVATE KEY]");
        add(R"((?i)\b([A-Z0-9_.-]*(?:api[_-]?key|secret|token|password|passwd|pwd|access[_-]?key|private[_-]?key|credentials?))("?\s*[:=]\s*["']?)[^\s"',;]{4,})",
            "${1}${2}[REDACTED]");
        add(R"((?i)\b(bearer|basic|token)\s+[A-Za-z0-9._~+/=-]{16,})", "${1} [REDACTED]");
        add(R"(\b([a-z][a-z0-9+.-]*://)[^\s:/@]+:[^\s@/]+@)", "${1}[REDACTED]@");
        add(R"(\b(?:sk-ant-[A-Za-z0-9_-]{16,}|sk-(?:proj-)?[A-Za-z0-9_-]{20,}|gh[pousr]_[A-Za-z0-9]{20,})"
            R"(|github_pat_[A-Za-z0-9_]{20,}|glpat-[A-Za-z0-9_-]{20,}|xox[abposr]-[A-Za-z0-9-]{10,})"
            R"(|(?:AKIA|ASIA)[0-9A-Z]{16}|AIza[0-9A-Za-z_-]{35}|hf_[A-Za-z0-9]{30,}|npm_[A-Za-z0-9]{36})"
            R"(|(?:sk|rk)_live_[0-9A-Za-z]{20,})"
            R"(|eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}))",
            "[REDACTED]");
    }
    ~PlainRules() {
        for (auto& r : rules_) pcre2_code_free(r.first);
    }

    bool complete() const { return rules_.size() == 5; }

    std::string apply(std::string text) const {
        for (const auto& [code, replacement] : rules_) {
            PCRE2_SIZE size = text.size() * 2 + 64;
            std::string out(size, '\0');
            const std::uint32_t opts = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
            int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, opts, nullptr,
                                      nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                      reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
            if (rc == PCRE2_ERROR_NOMEMORY) {
                out.assign(size, '\0');
                rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, opts, nullptr,
                                      nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                      reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
            }
            if (rc < 0) return "substitute failed";
            out.resize(size);
            text = std::move(out);
        }
        return text;
    }

private:
    void add(const char* pattern, std::string replacement) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &error,
                                         &offset, nullptr);
        if (code != nullptr) rules_.emplace_back(code, std::move(replacement));
    }
    std::vector<std::pair<pcre2_code*, std::string>> rules_;
};

TEST(Scrub, SameResultsAsThePlainRules) {
    PlainRules plain;
    ASSERT_TRUE(plain.complete());
    // Fragments that meet at the rules' edges: names and their separators, word boundaries next to
    // letters outside ASCII (é, the long s and the Kelvin sign fold to ASCII letters), schemes,
    // URLs, token prefixes, key markers.
    const std::vector<std::string> fragments = {
        "token",
        "TOKEN",
        "api-key",
        "api_key",
        "apikey",
        "Secret",
        "password",
        "passwd",
        "pwd",
        "credentials",
        "credential",
        "access-key",
        "private_key",
        "x",
        "ab",
        "\xC3\xA9",
        "\xC5\xBF",
        "\xE2\x84\xAA",
        "-",
        "_",
        ".",
        "=",
        ":",
        " ",
        "\n",
        "\"",
        "'",
        ",",
        ";",
        "abcd",
        "abcdefgh",
        "Bearer ",
        "basic",
        "https://",
        "u:p@",
        "@",
        "/",
        "sk-ant-",
        "sk-",
        "proj-",
        "ghp_",
        "AKIA",
        "ABCDEFGHIJKLMNOP",
        "eyJ",
        "abcdefghij",
        "0123456789",
        "abcdefghijklmnopqrstuvwxyz0123456789",
        "-----BEGIN ",
        "-----END ",
        "RSA ",
        "PRIVATE KEY-----",
        "xoxb-",
        "hf_",
        "npm_",
        "sk_live_",
        "glpat-",
        "github_pat_",
        "AIza",
        "\xff",
    };
    std::mt19937 rng(20250102);
    for (int i = 0; i < 40000; ++i) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 24);
        for (int k = 0; k < n; ++k) text += fragments[rng() % fragments.size()];
        ASSERT_EQ(scrub_text(text), plain.apply(text)) << "input: " << text;
    }
}

// Texts on which a rule that retries from every boundary would run for minutes; bench/scrub.cpp
// measures the time, this that they finish with nothing redacted.
TEST(Scrub, LargeHostileTextsFinish) {
    constexpr std::size_t kSize = 1 << 20;
    std::mt19937 rng(7);
    auto repeat = [&](std::string_view unit) {
        std::string s;
        while (s.size() < kSize) s += unit;
        return s;
    };
    std::string base64;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    while (base64.size() < kSize) base64 += alphabet[rng() % 64];
    std::string random_text;
    while (random_text.size() < kSize) random_text += static_cast<char>(1 + rng() % 255);
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"a- repeated", repeat("a-")},
        {"a- repeated with separators", repeat("a-") + "=:// @"},
        {"base64", base64},
        {"random bytes", random_text},
        {"web token starts", repeat("-eyJ") + "."},
        {"hidden names", repeat("\xC3\xA9"
                                "api-key=")},
        {"assignments", repeat("x=")},
        {"key markers", repeat("-----BEGIN AAAA")},
        {"schemes", repeat("a.b+c-")},
    };
    for (const auto& [name, text] : inputs) {
        EXPECT_EQ(scrub_text(text).find("[REDACTED]"), std::string::npos) << name;
    }
}

TEST(Scrub, LongKeyBlockWithoutEnd) {
    std::string text = "x -----BEGIN PRIVATE KEY-----\n";
    while (text.size() < (1u << 20)) text += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=\n";
    EXPECT_EQ(scrub_text(text), "x [REDACTED PRIVATE KEY]");
}

}  // namespace
