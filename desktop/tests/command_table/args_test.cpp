#include "command_table/args.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_table/calls.h"
#include "json/value.h"
#include "logging/level.h"
#include "settings/settings.h"
#include "support/result_assert.h"
#include "types/agent_kind.h"
#include "types/attachment.h"
#include "types/new_thread.h"

namespace morvellan::command_table {
namespace {

namespace json = morvellan_server::json;
using morvellan_server::logging::LogLevel;
using morvellan_server::settings::Settings;
using morvellan_server::types::AgentKind;
using morvellan_server::types::Attachment;
using morvellan_server::types::NewThread;

using Read = std::string (*)(const Call&, const std::string&);

// The value read, as JSON text, or "error: " and the failure text.
template <class T>
std::string outcome(const Call& call, const std::string& key) {
    auto r = read_arg<T>(call, key);
    if (!r) return "error: " + r.error();
    return json::to_text(*r);
}

struct Case {
    Read read;
    std::string command, key, args, want;
};

TEST(ArgReaders, Table) {
    const Case cases[] = {
        // Widths: only whole numbers in range.
        {outcome<std::uint16_t>, "terminal_resize", "cols", R"({"cols":80})", "80"},
        {outcome<std::uint16_t>, "terminal_resize", "cols", R"({"cols":80.0})",
         "error: invalid args `cols` for command `terminal_resize`: invalid type: floating point `80.0`, expected u16"},
        {outcome<std::uint16_t>, "terminal_resize", "cols", R"({"cols":70000})",
         "error: invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, expected u16"},
        {outcome<std::uint16_t>, "terminal_resize", "cols", R"({"cols":"80"})",
         "error: invalid args `cols` for command `terminal_resize`: invalid type: string \"80\", expected u16"},
        {outcome<std::uint32_t>, "terminal_write", "id", R"({"id":-1})",
         "error: invalid args `id` for command `terminal_write`: invalid value: integer `-1`, expected u32"},
        {outcome<std::uint32_t>, "terminal_write", "id", R"({"id":4294967295})", "4294967295"},
        {outcome<std::optional<std::uint64_t>>, "set_thread_compact_window", "window", R"({"id":"t"})", "null"},
        {outcome<std::optional<std::uint64_t>>, "set_thread_compact_window", "window",
         R"({"window":18446744073709551615})", "18446744073709551615"},
        // Truth values are true and false only.
        {outcome<bool>, "delete_thread", "force", R"({"force":1})",
         "error: invalid args `force` for command `delete_thread`: invalid type: integer `1`, expected a boolean"},
        {outcome<bool>, "delete_thread", "force", R"({"force":false})", "false"},
        {outcome<bool>, "delete_thread", "force", R"({"force":null})",
         "error: invalid args `force` for command `delete_thread`: invalid type: null, expected a boolean"},
        // Optional text: absent and null are none; another type is not.
        {outcome<std::optional<std::string>>, "log_renderer", "threadId", R"({"threadId":null})", "null"},
        {outcome<std::optional<std::string>>, "log_renderer", "threadId", R"({"level":"info"})", "null"},
        {outcome<std::optional<std::string>>, "log_renderer", "threadId", R"({"threadId":"t1"})", R"("t1")"},
        {outcome<std::optional<std::string>>, "log_renderer", "threadId", R"({"threadId":5})",
         "error: invalid args `threadId` for command `log_renderer`: invalid type: integer `5`, expected a string"},
        // Text: any string, the empty one too; a key repeated at the top keeps the later value.
        {outcome<std::string>, "rename_thread", "title", R"({"title":""})", R"("")"},
        {outcome<std::string>, "rename_thread", "title", R"({"title":"a","title":"b"})", R"("b")"},
        {outcome<std::string>, "get_thread", "id", R"({})",
         "error: invalid args `id` for command `get_thread`: command get_thread missing required key id"},
        {outcome<std::string>, "get_thread", "id", R"({"Id":"x"})",
         "error: invalid args `id` for command `get_thread`: command get_thread missing required key id"},
        // Enumerations.
        {outcome<AgentKind>, "set_thread_model", "agent", R"({"agent":"gemini"})", R"("antigravity")"},
        {outcome<AgentKind>, "set_thread_model", "agent", R"({"agent":{"codex":null}})", R"("codex")"},
        {outcome<AgentKind>, "set_thread_model", "agent", R"({"agent":"Claude"})",
         "error: invalid args `agent` for command `set_thread_model`: unknown variant `Claude`, expected one of "
         "`claude`, `codex`, `antigravity`, `gemini`, `opencode`, `api`"},
        {outcome<LogLevel>, "log_renderer", "level", R"({"level":"warn"})",
         "error: invalid args `level` for command `log_renderer`: unknown variant `warn`, expected one of `off`, "
         "`error`, `warning`, `info`, `debug`, `trace`"},
        {outcome<LogLevel>, "log_renderer", "level", R"({"level":"warning"})", R"("warning")"},
        {outcome<LogLevel>, "log_renderer", "level", R"({"level":{"debug":null}})", R"("debug")"},
        // Numbers far beyond every width.
        {outcome<std::uint16_t>, "terminal_resize", "cols", R"({"cols":1e400})",
         "error: invalid args `cols` for command `terminal_resize`: number out of range at line 1 column 5"},
        {outcome<std::uint32_t>, "terminal_write", "id", R"({"id":99999999999999999999999999})",
         "error: invalid args `id` for command `terminal_write`: invalid type: floating point `1e26`, expected u32"},
        {outcome<std::optional<std::uint64_t>>, "set_thread_compact_window", "window",
         R"({"window":18446744073709551616})",
         "error: invalid args `window` for command `set_thread_compact_window`: invalid type: floating point "
         "`1.8446744073709552e19`, expected u64"},
        {outcome<std::optional<std::uint64_t>>, "set_thread_compact_window", "window", R"({"window":-1})",
         "error: invalid args `window` for command `set_thread_compact_window`: invalid value: integer `-1`, expected "
         "u64"},
        // Arguments that are not one JSON object fail every reader, the optional ones too; bytes that
        // are not UTF-8 anywhere in the text too. Keys compare after their escapes are decoded.
        {outcome<std::string>, "get_thread", "id", R"([])",
         "error: invalid args `id` for command `get_thread`: invalid type: sequence, expected a map at line 1 column "
         "1"},
        {outcome<std::string>, "get_thread", "id", R"(null)",
         "error: invalid args `id` for command `get_thread`: invalid type: null, expected a map at line 1 column 4"},
        {outcome<std::string>, "get_thread", "id", R"()",
         "error: invalid args `id` for command `get_thread`: EOF while parsing a value at line 1 column 0"},
        {outcome<std::optional<std::string>>, "get_thread", "id", R"({"id":"a"} {})",
         "error: invalid args `id` for command `get_thread`: trailing characters at line 1 column 12"},
        {outcome<std::string>, "get_thread", "id", R"({"id":"a")",
         "error: invalid args `id` for command `get_thread`: EOF while parsing an object at line 1 column 9"},
        {outcome<std::string>, "get_thread", "id", "{\"other\":\"\xff\",\"id\":\"a\"}",
         "error: invalid args `id` for command `get_thread`: invalid unicode code point at line 1 column 11"},
        {outcome<std::string>, "get_thread", "id", "{\"\xff\":1,\"id\":\"a\"}",
         "error: invalid args `id` for command `get_thread`: invalid unicode code point at line 1 column 3"},
        {outcome<std::string>, "get_thread", "id", R"({"i\u0064":"b","id":"a","\u0069d":"c"})", R"("c")"},
        // Lists.
        {outcome<std::vector<std::string>>, "reorder_threads", "ids", R"({"ids":[]})", "[]"},
        {outcome<std::vector<std::string>>, "reorder_threads", "ids", R"({"ids":["a",1]})",
         "error: invalid args `ids` for command `reorder_threads`: invalid type: integer `1`, expected a string"},
        {outcome<std::vector<Attachment>>, "send_message", "attachments",
         R"({"attachments":[{"kind":"file","path":"/p","name":"p","name":"q"}]})",
         "error: invalid args `attachments` for command `send_message`: duplicate field `name` at line 1 column 45"},
        // Records from their own text.
        {outcome<NewThread>, "create_thread", "request", R"({"request":["id"]})",
         "error: invalid args `request` for command `create_thread`: invalid length 1, expected struct NewThread "
         "with 8 elements at line 1 column 6"},
        {outcome<Settings>, "save_settings", "settings", R"({"settings":{"onboarded":true,"onboarded":false}})",
         "error: invalid args `settings` for command `save_settings`: duplicate field `onboarded` at line 1 column 29"},
    };
    for (const auto& c : cases) {
        const Call call = make_call(c.command, c.args);
        EXPECT_EQ(c.read(call, c.key), c.want) << c.command << " " << c.args;
    }
}

TEST(ArgReaders, SettingsWithGroupsAbsentTakeTheirDefaults) {
    const Call call = make_call("save_settings", R"({"settings":{"onboarded":true}})");
    MV_ASSERT_OK_AND_ASSIGN(Settings s, read_arg<Settings>(call, "settings"));
    Settings want;
    want.onboarded = true;
    EXPECT_EQ(json::to_text(s), json::to_text(want));
}

TEST(ArgReaders, ARawBytePayloadFailsEveryReaderTheOptionalOnesToo) {
    Call call = make_call("log_renderer", "");
    call.arguments = Bytes{1, 2, 3};
    const std::string want =
        "invalid args `threadId` for command `log_renderer`: command log_renderer expected a "
        "value for key threadId but the IPC call used a bytes payload";
    EXPECT_EQ(read_arg<std::optional<std::string>>(call, "threadId").error(), want);
    EXPECT_EQ(read_arg<std::string>(call, "threadId").error(), want);
}

TEST(ArgReaders, HostileArgumentTextsFailWithoutHarm) {
    // Bytes that are not UTF-8 inside a string, and a nesting far beyond the depth budget.
    const Call bad_utf8 = make_call("rename_thread", "{\"title\":\"\xff\xfe\"}");
    EXPECT_FALSE(read_arg<std::string>(bad_utf8, "title"));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const Call nested = make_call("save_settings", R"({"settings":)" + deep + "}");
    auto r = read_arg<Settings>(nested, "settings");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("invalid args `settings` for command `save_settings`: ")) << r.error();
    // A large text arrives whole.
    const std::string big(8 << 20, 'x');
    const Call large = make_call("save_text_file", R"({"text":")" + big + "\"}");
    MV_ASSERT_OK_AND_ASSIGN(std::string text, read_arg<std::string>(large, "text"));
    EXPECT_EQ(text, big);
}

struct ChannelCase {
    std::string args;
    std::optional<std::uint32_t> id;  // none: refused with `want`
    std::string want;
};

TEST(ArgReaders, Channels) {
    const std::string shape = "`, expected a string in the `__CHANNEL__:ID` format";
    const ChannelCase cases[] = {
        {R"({"onFrame":"__CHANNEL__:7"})", 7, ""},
        {R"({"onFrame":"__CHANNEL__:+7"})", 7, ""},
        {R"({"onFrame":"__CHANNEL__:4294967295"})", 4294967295u, ""},
        {R"({"onFrame":"abc"})", std::nullopt, "invalid channel value `abc" + shape},
        {R"({"onFrame":"__CHANNEL__:4294967296"})", std::nullopt,
         "invalid channel value `__CHANNEL__:4294967296" + shape},
        {R"({"onFrame":"__CHANNEL__:"})", std::nullopt, "invalid channel value `__CHANNEL__:" + shape},
        {R"({"onFrame":"__CHANNEL__:-1"})", std::nullopt, "invalid channel value `__CHANNEL__:-1" + shape},
        {R"({"onFrame":"__CHANNEL__:7 "})", std::nullopt, "invalid channel value `__CHANNEL__:7 " + shape},
        {R"({"onFrame":7})", std::nullopt,
         "invalid args `onFrame` for command `terminal_attach`: invalid type: integer `7`, expected a string"},
        {R"({})", std::nullopt,
         "invalid args `onFrame` for command `terminal_attach`: command terminal_attach missing required key onFrame"},
    };
    for (const auto& c : cases) {
        const Call call = make_call("terminal_attach", c.args);
        auto r = read_arg<Channel>(call, "onFrame");
        if (c.id) {
            MV_ASSERT_OK(r);
            EXPECT_EQ(r->id(), *c.id) << c.args;
        } else {
            ASSERT_FALSE(r) << c.args;
            EXPECT_EQ(r.error(), c.want);
        }
    }
}

TEST(ChannelArgument, SendsReachTheCallingPageInOrderUntilItIsReloadedOrGone) {
    auto page = std::make_shared<Page>();
    Call call = make_call("terminal_attach", R"({"onFrame":"__CHANNEL__:3","onChange":"__CHANNEL__:4"})");
    call.view.page = page;
    MV_ASSERT_OK_AND_ASSIGN(Channel frames, read_arg<Channel>(call, "onFrame"));
    MV_ASSERT_OK_AND_ASSIGN(Channel changes, read_arg<Channel>(call, "onChange"));
    EXPECT_TRUE(frames.send("1"));
    EXPECT_TRUE(changes.send("2"));
    EXPECT_TRUE(frames.send("3"));
    std::deque<PageMessage> out;
    page->outbox().try_receive_all(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].channel, 3u);
    EXPECT_EQ(out[1].channel, 4u);
    EXPECT_EQ(out[2].json, "3");
    page->close();  // reloaded
    EXPECT_FALSE(frames.send("4"));
    auto other = std::make_shared<Page>();
    call.view.page = other;
    MV_ASSERT_OK_AND_ASSIGN(Channel again, read_arg<Channel>(call, "onFrame"));
    call.view.page.reset();
    other.reset();  // gone
    EXPECT_FALSE(again.send("5"));
}

TEST(ChannelArgument, TwoSendersAndAReloadAtOnceLoseNothingThatWasAccepted) {
    auto page = std::make_shared<Page>();
    Call call = make_call("terminal_spawn", R"({"a":"__CHANNEL__:1","b":"__CHANNEL__:2"})");
    call.view.page = page;
    MV_ASSERT_OK_AND_ASSIGN(Channel a, read_arg<Channel>(call, "a"));
    MV_ASSERT_OK_AND_ASSIGN(Channel b, read_arg<Channel>(call, "b"));
    std::atomic<int> accepted[3] = {0, 0, 0};
    auto sender = [&](const Channel& channel) {
        for (int i = 0; i < 5000; ++i) {
            if (!channel.send(std::to_string(i))) {
                EXPECT_FALSE(channel.send("after")) << "a closed page stays closed";
                return;
            }
            accepted[channel.id()].fetch_add(1);
        }
    };
    std::thread ta(sender, std::cref(a)), tb(sender, std::cref(b));
    std::vector<int> next(3, 0);
    std::deque<PageMessage> batch;
    int drained = 0, out_of_order = 0;
    while (page->outbox().receive_all(batch)) {
        for (const auto& m : batch) {
            if (m.json != std::to_string(next[m.channel])) ++out_of_order;
            ++next[m.channel];
        }
        drained += static_cast<int>(batch.size());
        batch.clear();
        if (drained >= 3000 && !page->closed()) page->close();  // the page reloads under the senders
        if (drained >= 10000) break;
    }
    ta.join();
    tb.join();
    page->outbox().try_receive_all(batch);
    for (const auto& m : batch) ++next[m.channel];
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(next[1], accepted[1].load());
    EXPECT_EQ(next[2], accepted[2].load());
}

}  // namespace
}  // namespace morvellan::command_table
