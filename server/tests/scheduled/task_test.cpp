#include "scheduled/task.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/record_cases.h"

namespace morvellan_server::scheduled {
namespace {

using morvellan_test::Case;
using morvellan_test::Position;

constexpr const char* kWritten =
    R"({"id":"t1","name":"n","prompt":"p","schedule":{"type":"hourly","intervalHours":2},"projectId":null,)"
    R"("agent":"claude","model":null,"accessMode":"supervised","enabled":true,"lastRunAt":null,)"
    R"("nextRunAt":null,"createdAt":5,"recentRuns":[]})";

TEST(ScheduledTaskJson, WritesAllThirteenKeysAndReadsBothForms) {
    ScheduledTask task{.id = "t1", .name = "n", .prompt = "p", .schedule = Hourly{2}, .createdAt = 5};
    EXPECT_TRUE(morvellan_test::golden(task, kWritten));

    task.projectId = "p1";
    task.model = "m";
    task.lastRunAt = -3;
    task.nextRunAt = 9223372036854775807;
    task.enabled = false;
    task.agent = types::AgentKind::Antigravity;
    task.accessMode = types::AccessMode::FullAccess;
    task.schedule = Weekly{{Weekday::Mo, Weekday::Mo, Weekday::Fr}, "08:30"};
    task.recentRuns = {{7, "c1", RunOutcome::Started, std::nullopt}, {6, std::nullopt, RunOutcome::Skipped, "why"}};
    EXPECT_TRUE(morvellan_test::golden(
        task,
        R"({"id":"t1","name":"n","prompt":"p","schedule":{"type":"weekly","days":["MO","MO","FR"],"time":"08:30"},)"
        R"("projectId":"p1","agent":"antigravity","model":"m","accessMode":"full-access","enabled":false,)"
        R"("lastRunAt":-3,"nextRunAt":9223372036854775807,"createdAt":5,"recentRuns":[)"
        R"({"at":7,"threadId":"c1","outcome":"started","detail":null},)"
        R"({"at":6,"threadId":null,"outcome":"skipped","detail":"why"}]})"));
}

TEST(ScheduledTaskJson, Reading) {
    const Case cases[] = {
        // Optional keys absent; unknown keys ignored; positions as days written back as names.
        {R"({"createdAt":1,"enabled":true,"accessMode":"auto","agent":"gemini","schedule":{"type":"weekly","days":[0,4],"time":"9:00"},"prompt":"p","name":"n","id":"i","x":[1]})",
         R"(ok {"id":"i","name":"n","prompt":"p","schedule":{"type":"weekly","days":["MO","FR"],"time":"9:00"},"projectId":null,"agent":"antigravity","model":null,"accessMode":"auto","enabled":true,"lastRunAt":null,"nextRunAt":null,"createdAt":1,"recentRuns":[]})"},
        {R"({"id":"i","name":"n","prompt":"p","schedule":{"type":"daily","time":"t"},"agent":"codex","accessMode":"auto","createdAt":1})",
         "err missing field `enabled`"},
        {R"({"id":"i","name":"n","prompt":"p","schedule":{"time":"t"},"agent":"codex","accessMode":"auto","enabled":true,"createdAt":1})",
         "err missing field `type`"},
        {R"({"id":"i","name":"n","prompt":"p","schedule":{"type":"often"},"agent":"codex","accessMode":"auto","enabled":true,"createdAt":1})",
         "err unknown variant `often`, expected one of `hourly`, `daily`, `weekdays`, `weekly`"},
        {R"({"id":"i","name":"n","prompt":"p","schedule":{"type":"hourly","intervalHours":1},"agent":"codex","accessMode":"auto","enabled":true,"createdAt":1.5})",
         "err invalid type: floating point `1.5`, expected i64"},
        {R"({"id":"i","name":"n","prompt":"p","schedule":{"type":"hourly","intervalHours":1},"agent":"codex","accessMode":"auto","enabled":true,"createdAt":9223372036854775808})",
         "err invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":"i","name":"n","prompt":"p","schedule":{"type":"hourly","intervalHours":1},"agent":"codex","accessMode":"auto","enabled":true,"createdAt":1,"recentRuns":null})",
         "err invalid type: null, expected a sequence"},
        // Sequence forms: 12 and 13 elements read, 11 is short, 14 too long.
        {R"(["i","n","p",["hourly",3],null,"codex",null,"auto",false,null,null,2])",
         R"(ok {"id":"i","name":"n","prompt":"p","schedule":{"type":"hourly","intervalHours":3},"projectId":null,"agent":"codex","model":null,"accessMode":"auto","enabled":false,"lastRunAt":null,"nextRunAt":null,"createdAt":2,"recentRuns":[]})"},
        {R"(["i","n","p",["hourly",3],"pr","codex","m","auto",false,1,2,3,[[4,null,"failed","d"]]])",
         R"(ok {"id":"i","name":"n","prompt":"p","schedule":{"type":"hourly","intervalHours":3},"projectId":"pr","agent":"codex","model":"m","accessMode":"auto","enabled":false,"lastRunAt":1,"nextRunAt":2,"createdAt":3,"recentRuns":[{"at":4,"threadId":null,"outcome":"failed","detail":"d"}]})"},
        {R"(["i","n","p",["hourly",3],null,"codex",null,"auto",false,null,null])",
         "err invalid length 11, expected struct ScheduledTask with 13 elements"},
        {R"(["i","n","p",["hourly",3],null,"codex",null,"auto",false,null,null,2,[],0])",
         "err invalid length 14, expected fewer elements in array"},
        {R"("task")", "err invalid type: string \"task\", expected struct ScheduledTask"},
    };
    // A command argument is a parsed value; stored text agrees wherever the table says it reads.
    for (const auto& c : cases) {
        EXPECT_EQ(morvellan_test::from_value<ScheduledTask>(c.input), c.outcome) << c.input;
        if (std::string_view(c.outcome).starts_with("ok ")) {
            EXPECT_EQ(morvellan_test::from_text<ScheduledTask>(c.input), c.outcome) << c.input;
        }
    }
}

// Only text still shows a key given twice (a parsed object has kept the last), and text words an
// over-long array or an enum of another type as the text reader does.
TEST(ScheduledTaskJson, TextOnlyWording) {
    const Case cases[] = {
        {R"({"id":"i","id":"j","name":"n","prompt":"p","schedule":{"type":"daily","time":"t"},"agent":"codex","accessMode":"auto","enabled":true,"createdAt":1})",
         "err duplicate field `id`"},
        {R"(["i","n","p",["hourly",3],null,"codex",null,"auto",false,null,null,2,[],0])", "err trailing characters"},
        {R"({"id":"i","name":"n","prompt":"p","schedule":{"type":"daily","time":"t"},"agent":"codex","accessMode":"auto","enabled":true,"createdAt":1,"recentRuns":[{"at":1,"outcome":1}]})",
         "err expected value"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(morvellan_test::from_text<ScheduledTask>(c.input, Position::Drop), c.outcome) << c.input;
}

TEST(ScheduledTaskJson, RunsAndOutcomes) {
    const Case cases[] = {
        {R"({"outcome":{"skipped":null},"at":1})", R"(ok {"at":1,"threadId":null,"outcome":"skipped","detail":null})"},
        {R"({"outcome":{"skipped":true},"at":1})", "err invalid type: boolean `true`, expected unit"},
        {R"({"outcome":{"skipped":null,"failed":null},"at":1})",
         "err invalid value: map, expected map with a single key"},
        {R"({"outcome":"done","at":1})", "err unknown variant `done`, expected one of `started`, `failed`, `skipped`"},
        {R"({"outcome":"Started","at":1})",
         "err unknown variant `Started`, expected one of `started`, `failed`, `skipped`"},
        {R"({"outcome":1,"at":1})", "err invalid type: integer `1`, expected string or map"},
        {R"({"at":1})", "err missing field `outcome`"},
        {R"([1,"c","started",null])", R"(ok {"at":1,"threadId":"c","outcome":"started","detail":null})"},
        {R"([1,"c","started"])", "err invalid length 3, expected struct ScheduledRun with 4 elements"},
        {R"([1,"c","started",null,null])", "err invalid length 5, expected fewer elements in array"},
        {R"(true)", "err invalid type: boolean `true`, expected struct ScheduledRun"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(morvellan_test::from_value<ScheduledRun>(c.input), c.outcome) << c.input;
        if (std::string_view(c.outcome).starts_with("ok ")) {
            EXPECT_EQ(morvellan_test::from_text<ScheduledRun>(c.input), c.outcome) << c.input;
        }
    }
}

}  // namespace
}  // namespace morvellan_server::scheduled
