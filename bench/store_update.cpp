// One chat change through the store (update_thread of a chat with 2,000 or 20,000 messages, one
// message changed) against the bare SQLite upsert of that one message row, on the same database
// file; and find_thread of such a chat against a deep copy of its messages.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "persistence/store/store.h"
#include "ratio_main.h"

namespace store = morvellan_server::persistence::store;
namespace types = morvellan_server::types;

namespace {

// The changed message sits three quarters into the chat.
std::size_t changed_index(std::size_t messages) { return messages * 3 / 4; }

types::Message message(std::size_t i) {
    types::Message m;
    m.id = "msg-" + std::to_string(i) + "-7f3c2a9e";
    m.role = i % 2 ? types::Role::Assistant : types::Role::User;
    m.createdAt = 1767225600000ULL + i * 1000;
    m.status = types::MessageStatus::Complete;
    m.text = std::string(400 + i % 200, 'a' + static_cast<char>(i % 26));
    if (m.role == types::Role::Assistant) {
        for (int t = 0; t < 3; ++t) {
            types::ToolCall tool;
            tool.id = m.id + "-tool-" + std::to_string(t);
            tool.name = "Edit";
            tool.summary = "src/module_" + std::to_string(i % 97) + ".rs";
            tool.status = types::ToolStatus::Done;
            tool.output = std::string(120, 'o');
            m.tools.push_back(tool);
            m.parts.push_back(types::ToolPart{tool.id});
        }
        m.files = {"src/a.rs", "src/b.rs"};
        m.finishedAt = m.createdAt + 900;
        m.usage = types::TokenUsage{1200, 300, 0, 800, 0};
    }
    return m;
}

struct Fixture {
    std::filesystem::path dir;
    std::unique_ptr<store::Store> st;
    sqlite3* bare = nullptr;
    sqlite3_stmt* upsert = nullptr;

    std::vector<types::Message> deep;  // the chat's messages as a plain vector: what a deep copy copies

    explicit Fixture(std::size_t messages) {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvellan-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        auto opened = store::open_store(dir);
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().c_str());
            std::abort();
        }
        st = std::move(*opened);
        types::Thread chat;
        chat.id = "chat-1";
        chat.projectId = "p1";
        chat.title = "A long chat";
        chat.createdAt = 1767225600000ULL;
        chat.position = -static_cast<std::int64_t>(chat.createdAt);
        for (std::size_t i = 0; i < messages; ++i) deep.push_back(message(i));
        for (const types::Message& m : deep) chat.messages.push_back(m);
        if (!st->insert_threads({chat})) std::abort();

        // The baseline's own connection, set up as the store's is.
        if (sqlite3_open_v2((dir / "morvellan.db").c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            std::abort();
        }
        sqlite3_exec(bare, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;", nullptr,
                     nullptr, nullptr);
        const char* sql =
            "INSERT INTO messages (id, thread_id, position, role, text, created_at, status, tools, plan, files, "
            "error, approvals, attachments, steer, finished_at, usage, queued, parts, cut_off, refusal, turn, checks) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, "
            "?22) ON CONFLICT (id) DO UPDATE SET position = excluded.position, text = excluded.text, "
            "status = excluded.status, tools = excluded.tools, plan = excluded.plan, files = excluded.files, "
            "error = excluded.error, approvals = excluded.approvals, attachments = excluded.attachments, "
            "finished_at = excluded.finished_at, usage = excluded.usage, steer = excluded.steer, "
            "queued = excluded.queued, parts = excluded.parts, cut_off = excluded.cut_off, "
            "refusal = excluded.refusal, turn = excluded.turn, checks = excluded.checks";
        if (sqlite3_prepare_v2(bare, sql, -1, &upsert, nullptr) != SQLITE_OK) std::abort();
    }
    ~Fixture() {
        sqlite3_finalize(upsert);
        sqlite3_close_v2(bare);
        st.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture(std::size_t messages) {
    static std::map<std::size_t, std::unique_ptr<Fixture>> made;
    auto& f = made[messages];
    if (!f) f = std::make_unique<Fixture>(messages);
    return *f;
}

void BM_UpdateThreadOneMessage(benchmark::State& state) {
    const auto messages = static_cast<std::size_t>(state.range(0));
    Fixture& f = fixture(messages);
    const std::size_t changed = changed_index(messages);
    std::size_t round = 0;
    for (auto _ : state) {
        const std::string text = "edited " + std::to_string(round++);
        const auto s = f.st->update_thread("chat-1", [&](types::Thread& t) { t.messages.edit(changed).text = text; });
        if (!s) state.SkipWithError(s.error().c_str());
    }
}
BENCHMARK(BM_UpdateThreadOneMessage)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The same row written directly: one prepared upsert with ready values in its own transaction.
void BM_BareUpsertOneRow(benchmark::State& state) {
    const auto messages = static_cast<std::size_t>(state.range(0));
    Fixture& f = fixture(messages);
    const std::size_t changed = changed_index(messages);
    const std::string id = message(changed).id;
    std::size_t round = 0;
    auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
        sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    const std::string tools = "[]", files = "[\"src/a.rs\",\"src/b.rs\"]", parts = "[]";
    for (auto _ : state) {
        const std::string value = "bare " + std::to_string(round++);
        sqlite3_exec(f.bare, "BEGIN DEFERRED", nullptr, nullptr, nullptr);
        sqlite3_reset(f.upsert);
        text(f.upsert, 1, id);
        text(f.upsert, 2, "chat-1");
        sqlite3_bind_int64(f.upsert, 3, static_cast<sqlite3_int64>(changed));
        text(f.upsert, 4, "user");
        text(f.upsert, 5, value);
        sqlite3_bind_int64(f.upsert, 6, 1767225600000LL);
        text(f.upsert, 7, "complete");
        text(f.upsert, 8, tools);
        text(f.upsert, 9, tools);
        text(f.upsert, 10, files);
        sqlite3_bind_null(f.upsert, 11);
        text(f.upsert, 12, tools);
        text(f.upsert, 13, tools);
        sqlite3_bind_int64(f.upsert, 14, 0);
        sqlite3_bind_null(f.upsert, 15);
        sqlite3_bind_null(f.upsert, 16);
        sqlite3_bind_int64(f.upsert, 17, 0);
        text(f.upsert, 18, parts);
        sqlite3_bind_int64(f.upsert, 19, 0);
        for (int i = 20; i <= 22; ++i) sqlite3_bind_null(f.upsert, i);
        if (sqlite3_step(f.upsert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(f.bare));
        sqlite3_exec(f.bare, "COMMIT", nullptr, nullptr, nullptr);
    }
}
BENCHMARK(BM_BareUpsertOneRow)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_FindThread(benchmark::State& state) {
    Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto found = f.st->find_thread("chat-1");
        if (!found) state.SkipWithError("no chat");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindThread)->Arg(2000)->Unit(benchmark::kMicrosecond);

// What every read of a chat used to cost: a copy of each of its messages.
void BM_DeepCopyOfMessages(benchmark::State& state) {
    Fixture& f = fixture(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<types::Message> copy = f.deep;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_DeepCopyOfMessages)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return morvellan_bench::run_with_ratios(argc, argv,
                                            {{"BM_UpdateThreadOneMessage/2000", "BM_BareUpsertOneRow/2000"},
                                             {"BM_UpdateThreadOneMessage/20000", "BM_BareUpsertOneRow/20000"},
                                             {"BM_FindThread/2000", "BM_DeepCopyOfMessages/2000"}});
}
