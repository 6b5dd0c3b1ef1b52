#include "provider/claude/parse/todos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"

namespace morvellan_server::provider::claude::parse {
namespace {

std::string create(const char* id, const char* subject) {
    return std::string(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"TaskCreate","id":")") +
           id + R"(","input":{"subject":")" + subject + R"("}}]}})";
}
std::string result(const char* id, const char* task_id, bool error = false) {
    return std::string(R"({"type":"user","tool_use_result":{"task":{"id":)") + task_id +
           R"(}},"message":{"content":[{"type":"tool_result","tool_use_id":")" + id + R"(","is_error":)" +
           (error ? "true" : "false") + "}]}}";
}
std::string update(const char* task_id, const char* status) {
    return std::string(
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"TaskUpdate","input":{"taskId":")") +
           task_id + R"(","status":")" + status + R"("}}]}})";
}

// "-" when the line leaves the list alone, else the steps.
std::vector<std::string> run(const std::vector<std::string>& lines) {
    Checklist list;
    std::vector<std::string> shown;
    for (const std::string& text : lines) {
        auto line = json::parse(text);
        if (!line) return {"bad fixture: " + line.error()};
        auto steps = track_tasks(list, *line);
        if (!steps) {
            shown.push_back("-");
            continue;
        }
        std::string s;
        for (const auto& step : *steps) {
            const char* status = step.status == types::ToolStatus::Done      ? "done"
                                 : step.status == types::ToolStatus::Running ? "running"
                                                                             : "pending";
            s += (s.empty() ? "" : ", ") + step.text + ":" + status;
        }
        shown.push_back("[" + s + "]");
    }
    return shown;
}

TEST(ClaudeTasks, TrackerSequences) {
    struct Sequence {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> shown;
    };
    const Sequence sequences[] = {
        {"create, finish, delete, start over",
         {create("c1", "A"), create("c2", "B"), result("c1", R"("1")"), result("c2", R"("2")"),
          update("1", "completed"), update("2", "deleted"), create("c3", "C")},
         {"[A:pending]", "[A:pending, B:pending]", "-", "-", "[A:done, B:pending]", "[A:done]", "[C:pending]"}},
        {"a failed create shifts later pending items",
         {create("c1", "A"), create("c2", "B"), result("c1", R"("1")", true), result("c2", R"("2")"),
          update("2", "in_progress")},
         {"[A:pending]", "[A:pending, B:pending]", "[B:pending]", "-", "[B:running]"}},
        {"ids the list does not hold",
         {create("c1", "A"), result("zz", R"("9")"), update("9", "completed"), result("c1", "5"),
          update("5", "completed")},
         {"[A:pending]", "-", "-", "-", "-"}},
        {"subagent lines and empty content",
         {R"({"type":"assistant","parent_tool_use_id":"t","message":{"content":[{"type":"tool_use","name":"TaskCreate","id":"x","input":{}}]}})",
          R"({"type":"assistant","message":{"content":[]}})", R"({"type":"assistant","message":{"content":"x"}})"},
         {"-", "-", "-"}},
        {"an update without status or subject still shows the list",
         {create("c1", "A"), result("c1", R"("1")"),
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"TaskUpdate","input":{"taskId":"1","subject":"A2"}}]}})",
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"TaskUpdate","input":{"taskId":"1"}}]}})",
          update("1", "whatever")},
         {"[A:pending]", "-", "[A2:pending]", "[A2:pending]", "[A2:pending]"}},
    };
    for (const Sequence& s : sequences) EXPECT_EQ(run(s.lines), s.shown) << s.name;
}

}  // namespace
}  // namespace morvellan_server::provider::claude::parse
