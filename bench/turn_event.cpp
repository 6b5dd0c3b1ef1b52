// One tool-finished line of Claude Code through the whole output reader path (read from a pipe,
// parsed, handled, stored in the chat and handed to the event sink) against what it cannot do
// without: parsing that line and one bare upsert of the reply's message row, on the same database.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "json/value.h"
#include "orchestration/approvals/approvals.h"
#include "orchestration/output/ingest/read/read.h"
#include "orchestration/output/ingest/read/reader.h"
#include "orchestration/output/stream.h"
#include "orchestration/turn/process/output_lines.h"
#include "orchestration/turn/process/watched_pipe.h"
#include "orchestration/turn/runner/registry.h"
#include "orchestration/turn/runner/session.h"
#include "provider/claude/parse/stream.h"
#include "provider/turn/dispatch.h"
#include "ratio_main.h"
#include "server.h"
#include "server_home.h"

namespace ms = morvellan_server;
namespace ingest = morvellan_server::orchestration::output::ingest;
namespace out = morvellan_server::events;
namespace stream = morvellan_server::orchestration::output::stream;
namespace runner = morvellan_server::orchestration::turn::runner;

namespace {

// Captured from the CLI (server/tests/provider/claude/fixtures/bash_asking.jsonl).
const std::string kToolLine =
    R"line({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_0002","type":"tool_result","content":"(Bash completed with no output)","is_error":false}]},"parent_tool_use_id":null,"session_id":"a309285f-6739-46fb-8385-73c23a1eaadf","uuid":"c6b27cf1-4f5f-4696-bd50-14827e7c7852","timestamp":"2026-12-26T14:32:59.087Z","tool_use_result":{"stdout":"","stderr":"","interrupted":false,"isImage":false,"noOutputExpected":true}})line";
const char* kProject = "/work/project";

struct Fixture {
    Fixture() {
        database = base.folders.data / "morvellan.db";
        server = base.server;
        ms::provider::turn::KindEntry entry;
        entry.parse_line = [](const ms::json::Value& line, const ms::provider::turn::ParseContext& context,
                              std::string_view reply) {
            return ms::provider::claude::parse::parse_line(line, context.project_folder, reply);
        };
        ms::provider::turn::install(ms::types::AgentKind::Claude, entry);

        ms::types::Thread chat;
        chat.id = "chat-1";
        chat.title = "Bench";
        chat.createdAt = 1000;
        reply = ms::orchestration::turn::runner::new_reply();
        ms::types::ToolCall tool;
        tool.id = "toolu_0002";
        tool.name = "Bash";
        tool.summary = "ls";
        reply.tools.push_back(tool);
        reply.parts.push_back(ms::types::ToolPart{tool.id});
        reply.text = std::string(2000, 'a');
        chat.messages.push_back(reply);
        if (!server->store->insert_threads({chat})) std::abort();

        runner::SessionStart start;
        start.chat_id = chat.id;
        start.cwd = kProject;
        start.kind = ms::types::AgentKind::Claude;
        start.launch.cwd = kProject;
        session = std::make_shared<runner::AgentSession>(
            std::move(start),
            runner::SessionServices{*server->store, server->events, server->turns, server->usage, {}, server->upward});
        state.reply_id = reply.id;
        state.replies.push_back(reply.id);
        state.targets = std::make_unique<stream::EventTargets>(stream::EventTargets{*server->store, server->events});
        state.turn = std::make_unique<stream::TurnContext>(
            stream::TurnContext{*state.targets, chat.id, reply.id, session->shared_changes()});

        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        write_end = fds[1];
        lines = std::make_unique<ms::orchestration::turn::process::OutputLines>(
            ms::orchestration::turn::process::WatchedPipe(ms::system::process::Fd(fds[0]), {}));
    }
    ~Fixture() {
        lines.reset();
        ::close(write_end);
        state.turn.reset();
        state.targets.reset();
        session.reset();
        server.reset();
    }

    morvellan_bench::ServerHome base;
    std::filesystem::path database;
    std::shared_ptr<ms::Server> server;
    ms::types::Message reply;
    std::shared_ptr<runner::AgentSession> session;
    ingest::ReaderState state;
    int write_end = -1;
    std::unique_ptr<ms::orchestration::turn::process::OutputLines> lines;
};

void BM_ToolLineThroughTheReader(benchmark::State& bench) {
    Fixture f;
    const std::string written = kToolLine + "\n";
    for (auto _ : bench) {
        if (::write(f.write_end, written.data(), written.size()) != static_cast<ssize_t>(written.size())) std::abort();
        auto line = f.lines->read_output_line();
        auto value = ms::json::parse(*line);
        auto events = ingest::read::parse_agent_line(ms::types::AgentKind::Claude, *value,
                                                     {f.session->chat_id, kProject}, f.state.reply_id);
        for (auto& event : events)
            if (auto kept = ms::orchestration::approvals::screen_request(*f.session, std::move(event)))
                ingest::read::handle_event(*f.session, f.state, std::move(*kept));
    }
}
BENCHMARK(BM_ToolLineThroughTheReader)->Unit(benchmark::kMicrosecond);

void BM_ParseAndBareUpsert(benchmark::State& bench) {
    Fixture f;
    sqlite3* bare = nullptr;
    if (sqlite3_open_v2(f.database.c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    sqlite3_exec(bare, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_stmt* upsert = nullptr;
    if (sqlite3_prepare_v2(bare,
                           "INSERT INTO messages (id, thread_id, position, role, text, created_at, status, tools, "
                           "plan, files) VALUES (?1, 'chat-1', 0, 'assistant', ?2, 1, 'streaming', ?3, '[]', '[]') "
                           "ON CONFLICT(id) DO UPDATE SET text = excluded.text, tools = excluded.tools",
                           -1, &upsert, nullptr) != SQLITE_OK)
        std::abort();
    const std::string tools =
        ms::json::Value::array(
            {ms::json::Value{{"id", "toolu_0002"}, {"name", "Bash"}, {"summary", "ls"}, {"status", "done"}}})
            .dump();
    for (auto _ : bench) {
        auto value = ms::json::parse(kToolLine);
        auto events = ms::provider::claude::parse::parse_line(*value, kProject, f.reply.id);
        benchmark::DoNotOptimize(events);
        sqlite3_exec(bare, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
        sqlite3_reset(upsert);
        sqlite3_bind_text(upsert, 1, f.reply.id.data(), static_cast<int>(f.reply.id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert, 2, f.reply.text.data(), static_cast<int>(f.reply.text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(upsert, 3, tools.data(), static_cast<int>(tools.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(upsert) != SQLITE_DONE) std::abort();
        sqlite3_exec(bare, "COMMIT", nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(upsert);
    sqlite3_close_v2(bare);
}
BENCHMARK(BM_ParseAndBareUpsert)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv, {{"BM_ToolLineThroughTheReader", "BM_ParseAndBareUpsert"}});
}
