// The Claude reader against an HTTPS stand-in of the account service, with a test authority.
#include "usage/claude.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "support/count.h"
#include "support/log_capture.h"
#include "support/no_proxies.h"
#include "support/scoped_env.h"
#include "support/test_dir.h"
#include "support/test_tls.h"
#include "system/time.h"
#include "usage/plan.h"

namespace morvellan_server::usage::claude {
namespace {

namespace fs = std::filesystem;
using morvellan_test::ScopedEnv;
using morvellan_test::test_dir;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "sk-ant-oat01-secret-token-0123456789";
constexpr std::uint64_t kNow = 1'767'225'600'000;  // 2026-01-01T00:00:00Z

struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds stall{0};
};

class UsageClaude : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(config_);
        fs::create_directories(bin_);
        // A "security" program on PATH records any start; it must never be run.
        write(bin_ / "security", "#!/bin/sh\ntouch '" + (test_dir() / "security-ran").string() + "'\nexit 0\n");
        fs::permissions(bin_ / "security", fs::perms::owner_all);
        credentials(R"({"claudeAiOauth":{"accessToken":")" + std::string(kToken) +
                    R"(","expiresAt":1767225600000,"subscriptionType":"pro"}})");
    }
    void TearDown() override { EXPECT_FALSE(fs::exists(test_dir() / "security-ran")) << "security was started"; }

    static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    void credentials(const std::string& text) { write(config_ / ".credentials.json", text); }

    Reading fetch() {
        return fetch_usage(types::UsageSnapshot{.kind = types::AgentKind::Claude}, service_, clocks_, plans_);
    }
    UsageFailure failure() {
        Reading r = fetch();
        EXPECT_TRUE(std::holds_alternative<UsageFailure>(r));
        return std::holds_alternative<UsageFailure>(r) ? std::get<UsageFailure>(r) : UsageFailure{};
    }
    types::UsageSnapshot snapshot() {
        Reading r = fetch();
        if (auto* f = std::get_if<UsageFailure>(&r)) ADD_FAILURE() << f->message;
        return std::holds_alternative<types::UsageSnapshot>(r) ? std::get<types::UsageSnapshot>(r)
                                                               : types::UsageSnapshot{};
    }
    std::vector<httplib::Headers> seen(std::string_view path) {
        std::lock_guard guard(mutex_);
        std::vector<httplib::Headers> out;
        for (const auto& [p, h] : requests_)
            if (p == path) out.push_back(h);
        return out;
    }

    // Takes its copy of the answer first: a stalled one outlives the test's next change.
    void serve(const httplib::Request& request, httplib::Response& response, const Answer& shared) {
        Answer answer;
        {
            std::lock_guard guard(mutex_);
            requests_.emplace_back(request.path, request.headers);
            answer = shared;
        }
        if (answer.stall.count() > 0) std::this_thread::sleep_for(answer.stall);
        response.status = answer.status;
        for (const auto& [name, value] : answer.headers) response.set_header(name, value);
        response.set_content(answer.body, "application/json");
    }

    morvellan_test::NoProxies no_proxies_;
    fs::path config_ = test_dir() / "claude-config";
    fs::path bin_ = test_dir() / "bin";
    ScopedEnv config_env_{"CLAUDE_CONFIG_DIR", config_.string()};
    ScopedEnv path_env_{"PATH", bin_.string() + ":" + std::getenv("PATH")};
    morvellan_test::TestCa certs_ = morvellan_test::TestCa::make(test_dir() / "tls");
    std::mutex mutex_;
    std::vector<std::pair<std::string, httplib::Headers>> requests_;
    Answer usage_{.body =
                      R"({"five_hour":{"utilization":12.5,"resets_at":"2026-01-01T05:00:00.000Z"},"seven_day":null})"};
    Answer profile_{
        .body = R"({"organization":{"organization_type":"claude_max","rate_limit_tier":"default_claude_max_20x"}})"};
    morvellan_test::TlsServer server_{
        certs_, [this](httplib::Server& s, const std::atomic<bool>&) {
            s.Get("/api/oauth/usage", [this](const auto& q, auto& r) { serve(q, r, usage_); });
            s.Get("/api/oauth/profile", [this](const auto& q, auto& r) { serve(q, r, profile_); });
            s.Get("/elsewhere", [this](const auto& q, auto& r) { serve(q, r, usage_); });
        }};
    Service service_{.base = server_.url(), .ca_file = certs_.ca_pem, .limit = 10s};
    std::atomic<std::int64_t> monotonic_s_{1000};
    Clocks clocks_{
        .monotonic =
            [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(monotonic_s_.load())); },
        .wall_ms = [] { return kNow; }};
    ProfilePlans plans_;
};

TEST_F(UsageClaude, ReadsTheWindowsWithTheBearerAndBetaHeadersAndNamesThePlan) {
    const types::UsageSnapshot got = snapshot();
    EXPECT_EQ(got.windows, (std::vector<types::UsageWindow>{
                               {.label = "Session (5h)", .usedPercent = 12.5, .resetsAt = kNow + 5 * 3600 * 1000}}));
    EXPECT_EQ(got.plan, "max 20x");
    EXPECT_EQ(got.updatedAt, kNow);
    EXPECT_EQ(got.error, std::nullopt);
    EXPECT_EQ(got.retryAt, std::nullopt);
    for (std::string_view path : {"/api/oauth/usage", "/api/oauth/profile"}) {
        const auto heard = seen(path);
        ASSERT_EQ(heard.size(), 1u) << path;
        const auto header = [&](const char* name) {
            const auto found = heard[0].find(name);
            return found == heard[0].end() ? std::string("(none)") : found->second;
        };
        EXPECT_EQ(header("Authorization"), "Bearer " + std::string(kToken));
        EXPECT_EQ(header("anthropic-beta"), "oauth-2025-04-20");
    }
}

TEST_F(UsageClaude, TheWindowTableInOrderAndWhatIsLeftOut) {
    usage_.body = R"({"seven_day_sonnet":{"utilization":3,"resets_at":"2026-01-02T00:00:00Z"},
        "seven_day_opus":{"utilization":"9"},"seven_day":{"utilization":100.0,"resets_at":"soon"},
        "five_hour":{"utilization":-1e300,"resets_at":7},"extra":{"utilization":1}})";
    EXPECT_EQ(snapshot().windows, (std::vector<types::UsageWindow>{
                                      {.label = "Session (5h)", .usedPercent = -1e300},
                                      {.label = "Weekly", .usedPercent = 100.0},
                                      {.label = "Weekly · Sonnet", .usedPercent = 3, .resetsAt = kNow + 86'400'000},
                                  }));
    usage_.body = "{}";
    const auto none = snapshot();
    EXPECT_TRUE(none.windows.empty());
    EXPECT_EQ(none.updatedAt, kNow);
}

TEST_F(UsageClaude, SignInTexts) {
    const std::string not_signed = "Not signed in with a Claude subscription";
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, not_signed},
        {"not json {", not_signed},
        {"\xff\xfe{}", not_signed},
        {R"({"claudeAiOauth":null})", not_signed},
        {R"({"claudeAiOauth":{"accessToken":42}})", not_signed},
        {R"([1,2])", not_signed},
        {R"({"claudeAiOauth":{"accessToken":"t","expiresAt":1767225599999}})",
         "Sign-in expired — run `claude` to refresh it"},
    };
    for (const auto& [text, message] : cases) {
        fs::remove(config_ / ".credentials.json");
        if (text) credentials(*text);
        EXPECT_EQ(failure().message, message) << text.value_or("(no file)");
    }
    EXPECT_TRUE(seen("/api/oauth/usage").empty());
    // A FIFO in the file's place is not opened, and nothing waits on it.
    fs::remove(config_ / ".credentials.json");
    ASSERT_EQ(::mkfifo((config_ / ".credentials.json").c_str(), 0600), 0);
    EXPECT_EQ(failure().message, not_signed);
    EXPECT_EQ(claude_plan(), std::nullopt);
}

TEST_F(UsageClaude, AnExpiryThatIsNoWholeNumberOrIsNowIsNoExpiry) {
    for (const char* expiry : {"1767225600000", "1.5", "\"2020-01-01\"", "-5", "null"}) {
        credentials(R"({"claudeAiOauth":{"accessToken":"t","expiresAt":)" + std::string(expiry) + "}}");
        EXPECT_TRUE(std::holds_alternative<types::UsageSnapshot>(fetch())) << expiry;
    }
    EXPECT_EQ(seen("/api/oauth/usage").size(), 5u);
}

TEST_F(UsageClaude, RateLimitedAnswersAndTheirRetryAfter) {
    const struct {
        std::optional<std::string> header;
        std::string minutes;
        std::int64_t seconds;
    } cases[] = {
        {std::nullopt, "5", 300},
        {"0", "1", 0},
        {"61", "2", 61},
        {"120", "2", 120},
        {"abc", "5", 300},
        {"Wed, 21 Oct 2026 07:28:00 GMT", "5", 300},
        {"+90", "2", 90},
        {"++9", "5", 300},
        {"-9", "5", 300},
        {"18446744073709551616", "5", 300},
        {"18446744073709551615", "525600", 365LL * 24 * 3600},  // past a year: a year
        {"1\x7f", "5", 300},
    };
    for (const auto& c : cases) {
        usage_ = {.status = 429, .body = "{}"};
        if (c.header) usage_.headers = {{"Retry-After", *c.header}};
        const UsageFailure got = failure();
        EXPECT_EQ(got.message, "Anthropic is rate-limiting usage checks; trying again in about " + c.minutes + " min")
            << c.header.value_or("(none)");
        EXPECT_EQ(got.retry_after, std::chrono::seconds(c.seconds)) << c.header.value_or("(none)");
    }
    EXPECT_TRUE(seen("/api/oauth/profile").empty());
}

TEST_F(UsageClaude, BadAnswersGiveTheirTextsAndTheTokenIsInNone) {
    morvellan_test::LogCapture logs;
    const std::string big(kAnswerCap + 1, ' ');
    const struct {
        Answer answer;
        std::string message;
    } cases[] = {
        {{.status = 500, .body = "{}"}, "Couldn't load usage (HTTP 500)"},
        {{.status = 302, .body = "", .headers = {{"Location", "/elsewhere"}}}, "Couldn't load usage (HTTP 302)"},
        {{.status = 401, .body = "{}"}, "Couldn't load usage (HTTP 401)"},
        {{.body = "<html>down</html>"}, "Couldn't load usage: "},
        {{.body = "{" + big + "}"}, "Couldn't load usage: the answer is larger than 1 MiB"},
        {{.body = "{}", .stall = 1500ms}, "Couldn't load usage: "},
    };
    service_.limit = 500ms;
    for (const auto& c : cases) {
        usage_ = c.answer;
        const UsageFailure got = failure();
        if (c.message.ends_with(": "))
            EXPECT_THAT(got.message, testing::StartsWith(c.message));
        else
            EXPECT_EQ(got.message, c.message);
        EXPECT_GT(got.message.size(), std::string_view("Couldn't load usage: ").size());
        EXPECT_EQ(got.retry_after, std::nullopt);
        EXPECT_THAT(got.message, Not(HasSubstr(kToken)));
    }
    // The redirect was not followed, so the bearer went nowhere else.
    EXPECT_TRUE(seen("/elsewhere").empty());
    // A server the authority did not sign is refused.
    service_.ca_file.reset();
    const UsageFailure untrusted = failure();
    EXPECT_THAT(untrusted.message, HasSubstr("Couldn't load usage: "));
    EXPECT_THAT(untrusted.message, Not(HasSubstr(kToken)));
    EXPECT_THAT(logs.text(), Not(HasSubstr(kToken)));
    for (const auto& entry : fs::recursive_directory_iterator(test_dir())) {
        if (!entry.is_regular_file() || entry.path().filename() == ".credentials.json") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_THAT(bytes, Not(HasSubstr(kToken))) << entry.path();
    }
}

TEST_F(UsageClaude, ProfileLabels) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {R"({"organization":{"organization_type":"claude_max","rate_limit_tier":"default_claude_max_20x"}})",
         "max 20x"},
        {R"({"organization":{"organization_type":"claude_max","rate_limit_tier":"default"}})", "max"},
        {R"({"organization":{"organization_type":"claude_claude_pro"}})", "pro"},
        {R"({"organization":{"organization_type":"team","rate_limit_tier":"5x"}})", "team 5x"},
        {R"({"organization":{"organization_type":"team","rate_limit_tier":"tier_x"}})", "team"},
        {R"({"organization":{"organization_type":"team","rate_limit_tier":"tier_4294967296x"}})", "team"},
        {R"({"organization":{"organization_type":"team","rate_limit_tier":"tier_+4294967295x"}})", "team +4294967295x"},
        {R"({"organization":{"organization_type":"team","rate_limit_tier":"tier_2X"}})", "team"},
        {R"({"organization":{"organization_type":"claude_","rate_limit_tier":7}})", ""},
        {R"({"organization":{"rate_limit_tier":"default_claude_max_20x"}})", std::nullopt},
        {R"({"organization":"max"})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& [body, label] : cases) EXPECT_EQ(profile_label(json::parse(body).value()), label) << body;
}

TEST_F(UsageClaude, AFailedProfileKeepsTheCredentialsPlan) {
    const Answer failed[] = {{.status = 500, .body = "{}"}, {.body = "not json"}, {.body = R"({"organization":{}})"}};
    for (const Answer& answer : failed) {
        profile_ = answer;
        ProfilePlans fresh;
        Reading r = fetch_usage(types::UsageSnapshot{.kind = types::AgentKind::Claude}, service_, clocks_, fresh);
        ASSERT_TRUE(std::holds_alternative<types::UsageSnapshot>(r));
        EXPECT_EQ(std::get<types::UsageSnapshot>(r).plan, "pro") << answer.body;
    }
    EXPECT_EQ(claude_plan(), "pro");
}

TEST_F(UsageClaude, OneProfileRequestForEightReadingsAtOnceAndAnotherAfterSixHours) {
    profile_.stall = 200ms;  // the others arrive while the first asks
    std::vector<std::thread> readers;
    std::vector<std::optional<std::string>> plans(8);
    for (std::size_t i = 0; i < plans.size(); ++i)
        readers.emplace_back([&, i] {
            Reading r = fetch();
            if (auto* s = std::get_if<types::UsageSnapshot>(&r)) plans[i] = s->plan;
        });
    for (auto& reader : readers) reader.join();
    for (const auto& plan : plans) EXPECT_EQ(plan, "max 20x");
    EXPECT_EQ(seen("/api/oauth/usage").size(), 8u);
    EXPECT_EQ(seen("/api/oauth/profile").size(), 1u);
    // A failed answer is kept as well: none, and the credentials' plan shows.
    profile_ = {.status = 503};
    monotonic_s_ += 21'599;
    EXPECT_EQ(snapshot().plan, "max 20x");
    EXPECT_EQ(seen("/api/oauth/profile").size(), 1u);
    monotonic_s_ += 1;
    EXPECT_EQ(snapshot().plan, "pro");
    EXPECT_EQ(seen("/api/oauth/profile").size(), 2u);
    profile_.status = 200;
    monotonic_s_ += 21'599;
    EXPECT_EQ(snapshot().plan, "pro");
    EXPECT_EQ(seen("/api/oauth/profile").size(), 2u);
}

TEST_F(UsageClaude, ReportedWindows) {
    const auto unified = json::parse(R"({"five_hour":{"utilization":0.42,"resetsAt":1767243600},
        "seven_day":{"utilization":1,"resetsAt":1.5},"seven_day_opus":{"resetsAt":5},
        "seven_day_sonnet":{"utilization":0,"resetsAt":18446744073709551615}})")
                             .value();
    std::vector<types::UsageWindow> got;
    for (const WindowRow& row : kWindowTable)
        if (auto w = read_reported_window(unified, row)) got.push_back(*w);
    EXPECT_EQ(got,
              (std::vector<types::UsageWindow>{{.label = "Session (5h)", .usedPercent = 42, .resetsAt = 1767243600000},
                                               {.label = "Weekly", .usedPercent = 100},
                                               {.label = "Weekly · Sonnet", .usedPercent = 0}}));
    EXPECT_EQ(read_reported_window(json::Value(), kWindowTable[0]), std::nullopt);
}

}  // namespace
}  // namespace morvellan_server::usage::claude
