#include "harness/agent/context/budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "harness/agent/turn/agent_turn.h"
#include "json/value.h"
#include "support/chat_completions_standin.h"

namespace morvellan_server::harness::agent::context {
namespace {

using morvellan_test::ChatCompletionsStandin;
using Route = ChatCompletionsStandin::Route;
using Answer = ChatCompletionsStandin::Answer;

json::Value value(std::string_view text) { return json::parse(text).value(); }

json::Value message(std::string_view role, std::string content = "x") {
    return json::Value{{"role", std::string(role)}, {"content", std::move(content)}};
}

TEST(AgentContextSize, MessageSizeCountsContentTextsAndCallArguments) {
    const struct {
        const char* name;
        json::Value message;
        std::uint64_t size;
    } cases[] = {
        {"string content", value(R"({"role":"user","content":"héllo"})"), 6},
        {"parts: text 4, an image, one call with arguments of 12",
         value(R"({"role":"assistant","content":[{"type":"text","text":"abcd"},
                  {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}],
                  "tool_calls":[{"id":"c","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]})"),
         16},
        {"no content, two calls, one with arguments that are no text",
         value(R"({"role":"assistant","content":null,"tool_calls":[{"function":{"arguments":"{}"}},
                  {"function":{"arguments":{"a":1}}},{"function":null},7]})"),
         2},
        {"role, call id, name and reasoning do not count",
         value(
             R"({"role":"tool","tool_call_id":"abcdef","name":"glob","reasoning_content":"long thoughts","content":""})"),
         0},
        {"content of another type", value(R"({"role":"user","content":{"text":"abc"}})"), 0},
        {"a part whose text is no string", value(R"({"role":"user","content":[{"type":"text","text":5},"bare"]})"), 0},
        {"no object at all", value(R"("just a string")"), 0},
        {"stray bytes count as bytes", json::Value{{"role", "user"}, {"content", std::string("\xff\xfe\x80", 3)}}, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(message_size(c.message), c.size) << c.name;
}

TEST(AgentContextSize, FixedPartAndEstimateRoundDownEachOnItsOwn) {
    turn::AgentTurn turn;
    turn.system_prompt = "0123456789";         // 10 bytes
    turn.tools = value(R"([ { "a" : 1 } ])");  // written compactly: [{"a":1}], 9 bytes
    turn.conversation = {message("user", "abc"), message("assistant", "defg")};  // 7 bytes
    EXPECT_EQ(fixed_tokens(turn), 4u);                                           // 19 / 4
    EXPECT_EQ(estimated_tokens(turn), 5u);                                       // 4 + 7 / 4, not 26 / 4
    turn.tools = json::Value::array();                                           // "[]"
    EXPECT_EQ(fixed_tokens(turn), 3u);
}

// A turn against the stand-in whose context length is already known, or known to be unknown.
turn::AgentTurn turn_with(std::optional<std::uint64_t> length, std::uint64_t window) {
    turn::AgentTurn turn;
    turn.context_length = length;
    turn.compact_window = window;
    return turn;
}

TEST(AgentContextLimit, FourFifthsOfTheLengthOrTheWindowWhicheverIsSmaller) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::optional<std::uint64_t> length;
        std::uint64_t window;
        std::uint64_t limit;
    } cases[] = {
        {32768, 0, 26214},
        {200000, 128000, 128000},
        {std::nullopt, 100000, 100000},
        {std::nullopt, 0, 0},
        {1, 0, 0},
        {1, 5000, 5000},
        {0, 0, 0},
        {2, 0, 1},
        {10000, 9000, 8000},
        // A server claiming the largest length must not wrap the arithmetic round.
        {kMax, 0, 14757395258967641292u},
    };
    for (const auto& c : cases) {
        turn::AgentTurn turn = turn_with(c.length, c.window);
        EXPECT_EQ(context_limit(turn), c.limit) << c.length.value_or(0) << " / " << c.window;
    }
}

TEST(AgentContextLimit, CheckBeforeEachRequest) {
    // system prompt of 400 bytes and tools "[]": fixed part 100 tokens.
    const struct {
        const char* name;
        std::uint64_t window;
        std::uint64_t conversation_bytes;
        std::uint64_t last_prompt;
        bool compact;
    } cases[] = {
        {"no limit known", 0, 1'000'000, 1'000'000, false},
        {"limit at the fixed part", 100, 1'000'000, 0, false},
        {"estimate just under", 1000, 3596, 0, false},  // 100 + 899
        {"estimate at the limit", 1000, 3600, 0, true},
        {"reported size over it, estimate far under", 1000, 4, 1500, true},
        {"the larger of the two counts", 1000, 4000, 10, true},
    };
    for (const auto& c : cases) {
        turn::AgentTurn turn = turn_with(std::nullopt, c.window);
        turn.system_prompt = std::string(398, 's');
        turn.conversation = {message("user", std::string(c.conversation_bytes, 'x'))};
        turn.last_prompt_size = c.last_prompt;
        EXPECT_EQ(needs_compaction(turn), c.compact) << c.name;
    }
}

struct LookupCase {
    const char* name;
    std::string prefix;  // the stand-in's path prefix for the list
    std::string base;    // after the stand-in's origin
    std::string model;
    std::vector<Answer> model_info;  // queued before the default answer (8192)
    std::optional<json::Value> models;
    std::optional<std::uint64_t> length;
    std::vector<std::string> targets;
};

TEST(AgentContextLookup, ModelEndpointThenTheListRequestsRecorded) {
    const json::Value listed = value(R"([{"id":"other","max_model_len":1},{"id":"m","max_model_len":4096}])");
    const std::vector<LookupCase> cases = {
        {"/v1 and a slash: the model endpoint answers",
         "/v1",
         "/v1/",
         "m",
         {},
         std::nullopt,
         8192,
         {"/api/v0/models/m"}},
        {"8192.0 is not taken",
         "/v1",
         "/v1",
         "m",
         {Answer::json(200, value(R"({"loaded_context_length":8192.0})"))},
         listed,
         4096,
         {"/api/v0/models/m", "/v1/models"}},
        {"-1 is not taken",
         "/v1",
         "/v1",
         "m",
         {Answer::json(200, value(R"({"loaded_context_length":-1})"))},
         listed,
         4096,
         {"/api/v0/models/m", "/v1/models"}},
        {"an error status falls through",
         "/v1",
         "/v1",
         "m",
         {Answer::text(404, "no such model")},
         listed,
         4096,
         {"/api/v0/models/m", "/v1/models"}},
        {"no /v1: straight to the list", "", "//", "m", {}, listed, 4096, {"/models"}},
        {"a string length passed over for the window",
         "",
         "",
         "m",
         {},
         value(R"([{"id":"m","context_length":"32768","context_window":65536}])"),
         65536,
         {"/models"}},
        {"only the first matching entry counts",
         "",
         "",
         "m",
         {},
         value(R"([{"id":"m","name":"none of the three"},{"id":"m","max_model_len":4096}])"),
         std::nullopt,
         {"/models"}},
        {"ids match byte for byte",
         "",
         "",
         "m",
         {},
         value(R"([{"id":"M","max_model_len":1},{"id":"m "}])"),
         std::nullopt,
         {"/models"}},
        {"a list that is no array",
         "",
         "",
         "m",
         {},
         value(R"({"id":"m","max_model_len":1})"),
         std::nullopt,
         {"/models"}},
        {"each piece of the id encoded", "/v1", "/v1", "org/m x", {}, std::nullopt, 8192, {"/api/v0/models/org/m%20x"}},
        {"query and fragment characters stay in the piece",
         "/v1",
         "/v1",
         "m?a=1#b%",
         {},
         std::nullopt,
         8192,
         {"/api/v0/models/m%3Fa%3D1%23b%25"}},
        {"a dot-dot piece never leaves the path",
         "/v1",
         "/v1",
         "../../admin",
         {},
         listed,
         std::nullopt,
         {"/v1/models"}},
        {"a dot piece",
         "/v1",
         "/v1",
         "org/./m",
         {},
         value(R"([{"id":"org/./m","context_window":77}])"),
         77,
         {"/v1/models"}},
        {"an empty id", "/v1", "/v1", "", {}, value(R"([{"id":"","context_window":5}])"), 5, {"/v1/models"}},
    };
    for (const LookupCase& c : cases) {
        ChatCompletionsStandin standin(c.prefix);
        for (const Answer& answer : c.model_info) standin.push(Route::ModelInfo, answer);
        if (c.models) standin.set_models(*c.models);
        turn::AgentTurn turn;
        turn.request.baseUrl = standin.origin() + c.base;
        turn.request.model = c.model;
        EXPECT_EQ(model_context_length(turn), c.length) << c.name;
        // Asked once per turn, a lookup that found nothing included.
        EXPECT_EQ(model_context_length(turn), c.length) << c.name;
        std::vector<std::string> targets;
        for (const auto& seen : standin.seen()) targets.push_back(seen.method + " " + seen.target);
        std::vector<std::string> expected;
        for (const std::string& target : c.targets) expected.push_back("GET " + target);
        EXPECT_EQ(targets, expected) << c.name;
    }
}

TEST(AgentContextLookup, UnreachableServerGivesNoLengthAndNoLimitWithoutAWindow) {
    std::string base;
    {
        ChatCompletionsStandin gone;
        base = gone.base_url();
    }
    turn::AgentTurn turn;
    turn.request.baseUrl = base;
    turn.request.model = "m";
    turn.conversation = {message("user", std::string(100'000, 'x'))};
    EXPECT_EQ(model_context_length(turn), std::nullopt);
    EXPECT_FALSE(needs_compaction(turn));
    turn.compact_window = 1000;
    EXPECT_TRUE(needs_compaction(turn));
}

// Roles as letters: u user, a assistant, t tool, m the marker, x a message without a role.
std::vector<json::Value> conversation_of(std::string_view roles) {
    std::vector<json::Value> out;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        const std::string text = "message " + std::to_string(i);
        switch (roles[i]) {
            case 'u': out.push_back(message("user", text)); break;
            case 'a': out.push_back(message("assistant", text)); break;
            case 't': out.push_back(message("tool", text)); break;
            default: out.push_back(json::Value{{"content", text}, {"role", 3}}); break;
        }
    }
    return out;
}

std::string roles_of(const std::vector<json::Value>& messages) {
    std::string out;
    for (const json::Value& m : messages) {
        const std::string role = m.is_object() && m.contains("role") && m["role"].is_string() ? m["role"] : "";
        if (role == "user" && m["content"] == kTrimmedMarker)
            out += 'm';
        else
            out += role.empty() ? 'x' : role[0];
    }
    return out;
}

TEST(AgentContextTrim, DropsTheOlderHalfAtAUserMessageOrPastToolResults) {
    const struct {
        const char* before;
        bool trimmed;
        const char* after;
        std::size_t first_kept;  // index in `before` of the first message that survived
    } cases[] = {
        {"uautt", true, "utt", 2}, {"uauatt", true, "matt", 3}, {"uaua", true, "ua", 2},
        {"uatttt", true, "mt", 5}, {"tttt", true, "mt", 3},     {"ua", true, "ma", 1},
        {"uu", true, "u", 1},      {"uaxt", true, "mxt", 2},  // a role that is no text is no tool result
        {"u", false, "u", 0},      {"", false, "", 0},
    };
    for (const auto& c : cases) {
        turn::AgentTurn turn;
        turn.conversation = conversation_of(c.before);
        const std::vector<json::Value> before = turn.conversation;
        EXPECT_EQ(trim_context(turn), c.trimmed) << c.before;
        EXPECT_EQ(roles_of(turn.conversation), c.after) << c.before;
        // Whole messages only: what survives is unchanged.
        const std::size_t marker = std::string_view(c.after).starts_with('m') ? 1 : 0;
        for (std::size_t i = marker; i < turn.conversation.size(); ++i)
            EXPECT_EQ(turn.conversation[i], before[c.first_kept + i - marker]) << c.before << " at " << i;
    }
}

}  // namespace
}  // namespace morvellan_server::harness::agent::context
