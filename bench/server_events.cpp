// The costs of a running turn's events.
// - 10,000 answer pieces through emit_text_delta into the last reply, stored every 100 pieces as a
//   tool event would force: a chat of 2,000 messages against a chat of 2. Nothing may grow with the
//   chat, so the ratio should stay near 1.
// - One toolStarted through record_and_emit (in-place store write, chat log, sink) against the bare
//   SQLite upsert of that reply's row, with ready texts, in its own transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "json/codec.h"
#include "logging/thread_log/thread_log.h"
#include "orchestration/output/stream.h"
#include "persistence/store/store.h"
#include "ratio_main.h"

namespace out = morvellan_server::events;
namespace stream = morvellan_server::orchestration::output::stream;
namespace store = morvellan_server::persistence::store;
namespace types = morvellan_server::types;
namespace json = morvellan_server::json;

namespace {

constexpr int kPieces = 10000;
constexpr int kFlushEvery = 100;

// A finished exchange of the chat's history; the last message is the streaming reply "<chat>-reply".
types::Message history(const std::string& chat, std::size_t i) {
    types::Message m;
    m.id = chat + "-h" + std::to_string(i);
    m.role = i % 2 ? types::Role::Assistant : types::Role::User;
    m.createdAt = 1767225600000ULL + i;
    m.status = types::MessageStatus::Complete;
    m.text = std::string(300 + i % 300, static_cast<char>('a' + i % 26));
    if (m.role == types::Role::Assistant) {
        types::ToolCall tool;
        tool.id = m.id + "-t";
        tool.name = "Read";
        tool.summary = "src/file_" + std::to_string(i) + ".cpp";
        tool.status = types::ToolStatus::Done;
        m.tools.push_back(tool);
        m.parts = {types::ToolPart{tool.id}, types::TextPart{m.text}};
        m.finishedAt = m.createdAt + 1;
    }
    return m;
}

types::Message fresh_reply(const std::string& chat) {
    types::Message m;
    m.id = chat + "-reply";
    m.role = types::Role::Assistant;
    m.createdAt = 1767225600000ULL;
    m.status = types::MessageStatus::Streaming;
    return m;
}

// The columns of a message row in table order; a stored row keeps its chat, role and creation time.
constexpr std::array<const char*, 22> kColumns = {
    "id",     "thread_id", "position", "role",      "text",        "created_at", "status",      "tools",
    "plan",   "files",     "error",    "approvals", "attachments", "steer",      "finished_at", "usage",
    "queued", "parts",     "cut_off",  "refusal",   "turn",        "checks"};

std::string upsert_sql() {
    std::string names, values, updates;
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
        const std::string c = kColumns[i];
        names += (i ? ", " : "") + c;
        values += (i ? ", ?" : "?") + std::to_string(i + 1);
        if (c == "id" || c == "thread_id" || c == "role" || c == "created_at") continue;
        updates += (updates.empty() ? "" : ", ") + c + " = excluded." + c;
    }
    return "INSERT INTO messages (" + names + ") VALUES (" + values + ") ON CONFLICT (id) DO UPDATE SET " + updates;
}

// A ready value of one column: NULL, an integer or a text.
using Column = std::variant<std::monostate, std::int64_t, std::string>;

void bind_row(sqlite3_stmt* st, const std::vector<Column>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        if (const auto* n = std::get_if<std::int64_t>(&row[i]))
            sqlite3_bind_int64(st, at, *n);
        else if (const auto* t = std::get_if<std::string>(&row[i]))
            sqlite3_bind_text(st, at, t->data(), static_cast<int>(t->size()), SQLITE_STATIC);
        else
            sqlite3_bind_null(st, at);
    }
}

struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<store::Store> st;
    morvellan_server::logging::thread_log::ThreadLog chat_log;
    std::size_t emitted = 0;
    std::unique_ptr<stream::EventTargets> targets;
    sqlite3* bare = nullptr;
    sqlite3_stmt* upsert = nullptr;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvellan-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        auto opened = store::open_store(dir / "data");
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().c_str());
            std::abort();
        }
        st = std::move(*opened);
        std::vector<types::Thread> chats;
        for (const auto& [id, length] : {std::pair<std::string, std::size_t>{"long", 2000}, {"short", 2}}) {
            types::Thread chat;
            chat.id = id;
            chat.title = id;
            chat.createdAt = 1767225600000ULL;
            chat.position = -static_cast<std::int64_t>(chat.createdAt);
            for (std::size_t i = 0; i + 1 < length; ++i) chat.messages.push_back(history(id, i));
            chat.messages.push_back(fresh_reply(id));
            chats.push_back(std::move(chat));
        }
        if (!st->insert_threads(std::move(chats))) std::abort();
        std::filesystem::create_directories(dir / "logs");
        if (!chat_log.start(dir / "logs")) std::abort();
        chat_log.set_level(morvellan_server::logging::LogLevel::Debug);
        targets.reset(new stream::EventTargets{*st,
                                               [this](out::AgentEventPayload p) {
                                                   emitted += p.threadId.size();
                                                   benchmark::DoNotOptimize(p);
                                               },
                                               chat_log});

        if (sqlite3_open_v2((dir / "data" / "morvellan.db").c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr) !=
            SQLITE_OK) {
            std::abort();
        }
        sqlite3_exec(bare, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;", nullptr,
                     nullptr, nullptr);
        if (sqlite3_prepare_v2(bare, upsert_sql().c_str(), -1, &upsert, nullptr) != SQLITE_OK) std::abort();
    }
    ~Fixture() {
        sqlite3_finalize(upsert);
        sqlite3_close_v2(bare);
        targets.reset();
        st.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Puts the chat's reply back to empty, so every round writes rows of the same size.
    void reset_reply(const std::string& chat) {
        stream::record_and_emit(*targets, chat, out::MessageEdited{fresh_reply(chat)});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void text_deltas(benchmark::State& state, const std::string& chat) {
    Fixture& f = fixture();
    const std::string piece = "some answer text ";
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_reply(chat);
        state.ResumeTiming();
        stream::TurnContext turn{*f.targets, chat, chat + "-reply", nullptr};
        stream::ReplyBuffers buffers;
        for (int i = 1; i <= kPieces; ++i) {
            stream::emit_text_delta(turn, buffers, out::TextDelta{turn.reply_id, piece});
            if (i % kFlushEvery == 0) stream::flush_text(turn, buffers);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPieces);
}

void BM_TextDeltas_Chat2000(benchmark::State& state) { text_deltas(state, "long"); }
void BM_TextDeltas_Chat2(benchmark::State& state) { text_deltas(state, "short"); }
BENCHMARK(BM_TextDeltas_Chat2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextDeltas_Chat2)->Unit(benchmark::kMillisecond);

types::ToolCall started_tool() {
    types::ToolCall tool;
    tool.id = "tool-1";
    tool.name = "Bash";
    tool.summary = "make -j8 test";
    tool.status = types::ToolStatus::Running;
    tool.startedAt = 1767225600000ULL;
    return tool;
}

void BM_RecordToolStarted(benchmark::State& state) {
    Fixture& f = fixture();
    const types::ToolCall tool = started_tool();
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_reply("long");
        state.ResumeTiming();
        stream::record_and_emit(*f.targets, "long", out::ToolStarted{"long-reply", tool});
    }
}
BENCHMARK(BM_RecordToolStarted)->Unit(benchmark::kMicrosecond);

// The reply's row as the store would write it after that event, with every text ready.
void BM_BareUpsertToolRow(benchmark::State& state) {
    Fixture& f = fixture();
    types::Message reply = fresh_reply("long");
    reply.tools = {started_tool()};
    reply.parts = {types::ToolPart{"tool-1"}};
    const std::string empty = "[]";
    const std::vector<Column> row = {reply.id,
                                     std::string("long"),
                                     std::int64_t{1999},
                                     std::string("assistant"),
                                     reply.text,
                                     static_cast<std::int64_t>(reply.createdAt),
                                     std::string("streaming"),
                                     json::to_text(reply.tools),
                                     empty,
                                     empty,
                                     Column{},
                                     empty,
                                     empty,
                                     std::int64_t{0},
                                     Column{},
                                     Column{},
                                     std::int64_t{0},
                                     json::to_text(reply.parts),
                                     std::int64_t{0},
                                     Column{},
                                     Column{},
                                     Column{}};
    for (auto _ : state) {
        state.PauseTiming();
        f.reset_reply("long");
        state.ResumeTiming();
        sqlite3_exec(f.bare, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
        sqlite3_reset(f.upsert);
        bind_row(f.upsert, row);
        if (sqlite3_step(f.upsert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(f.bare));
        sqlite3_exec(f.bare, "COMMIT", nullptr, nullptr, nullptr);
    }
}
BENCHMARK(BM_BareUpsertToolRow)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(
        argc, argv,
        {{"BM_TextDeltas_Chat2000", "BM_TextDeltas_Chat2"}, {"BM_RecordToolStarted", "BM_BareUpsertToolRow"}});
}
