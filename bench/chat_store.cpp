// Writing 10,000 chats of 20 messages through Store::insert_threads and loading them through the
// chat rows, against plain statements over the same rows: the load against a SELECT on the same
// connection that only touches each column, the write against one prepared INSERT per table fed
// with ready-made texts. The load also reports its peak heap next to the size of the database.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "persistence/columns.h"
#include "persistence/migrations/runner.h"
#include "persistence/sqlite/connection.h"
#include "persistence/sqlite/transaction.h"
#include "persistence/store/store.h"
#include "persistence/threads/threads.h"
#include "ratio_main.h"

// GCC takes the malloc inside the replaced operator new for a mismatch with the free in delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Heap use of everything allocated with operator new while counting is on: the current and the
// highest since a reset. Only the heap benchmark counts, so the timed ones run at full speed.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_heap{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
    if (!p || !g_counting.load(std::memory_order_relaxed)) return;
    const auto now = g_heap.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    auto peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {}
}
void note_free(void* p) {
    if (p && g_counting.load(std::memory_order_relaxed))
        g_heap.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace persistence = morvellan_server::persistence;
namespace sqlite = persistence::sqlite;
namespace threads = persistence::threads;
namespace types = morvellan_server::types;

constexpr int kChats = 10000;
constexpr int kMessages = 20;

types::Message make_message(int chat, int index) {
    types::Message m;
    m.id = "m-" + std::to_string(chat) + "-" + std::to_string(index);
    m.createdAt = 1767225600000ULL + static_cast<std::uint64_t>(chat) * 100000 + static_cast<std::uint64_t>(index);
    m.status = types::MessageStatus::Complete;
    if (index % 2 == 0) {
        m.role = types::Role::User;
        m.text = "Please rename `value` to `amount` in src/module_" + std::to_string(index) +
                 ".rs and keep the tests passing; mind the public API.";
        return m;
    }
    m.role = types::Role::Assistant;
    m.text =
        "I renamed the field in three places and updated the two call sites. The tests pass. " + std::string(120, 'x');
    for (int t = 0; t < 2; ++t) {
        types::ToolCall tool;
        tool.id = "tool-" + std::to_string(index) + "-" + std::to_string(t);
        tool.name = t ? "Bash" : "Edit";
        tool.summary = t ? "cargo test" : "src/module.rs";
        tool.status = types::ToolStatus::Done;
        tool.startedAt = m.createdAt + 10;
        tool.endedAt = m.createdAt + 900;
        tool.output = "test result: ok. 42 passed; 0 failed";
        m.tools.push_back(tool);
        m.parts.push_back(types::ToolPart{tool.id});
    }
    m.parts.push_back(types::TextPart{m.text});
    m.plan = {{"Find the uses", types::ToolStatus::Done}, {"Rename", types::ToolStatus::Done}};
    m.files = {"src/module.rs", "src/lib.rs"};
    m.finishedAt = m.createdAt + 5000;
    m.usage = types::TokenUsage{12000, 48000, 900, 700, 61600};
    m.turn = types::TurnTrees{std::string(40, 'a'), std::string(40, 'b')};
    return m;
}

types::Thread make_chat(int chat) {
    types::Thread t;
    t.id = "chat-" + std::to_string(chat);
    t.projectId = "project-" + std::to_string(chat % 12);
    t.title = "Rename value to amount #" + std::to_string(chat);
    t.agent = static_cast<types::AgentKind>(chat % 5);
    t.model = "model-large";
    t.sessionId = "session-" + std::to_string(chat);
    t.createdAt = 1767225600000ULL + static_cast<std::uint64_t>(chat) * 100000;
    t.position = -static_cast<std::int64_t>(t.createdAt);
    t.slashCommands = {{"review", "Review the diff"}};
    if (chat % 3 == 0) t.favorite = true;
    if (chat % 4 == 0) t.compactWindow = 200000;
    for (int i = 0; i < kMessages; ++i) t.messages.push_back(make_message(chat, i));
    return t;
}

const std::vector<types::Thread>& chats() {
    static const auto v = [] {
        std::vector<types::Thread> out;
        out.reserve(kChats);
        for (int i = 0; i < kChats; ++i) out.push_back(make_chat(i));
        return out;
    }();
    return v;
}

std::filesystem::path bench_dir() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvellan-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return dir;
}

sqlite::Connection fresh_db(const std::string& name) {
    const auto path = bench_dir() / name;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path.string() + suffix);
    auto db = sqlite::Connection::open(path);
    if (!db) std::abort();
    (void)db->execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON");
    if (!persistence::migrations::run_migrations(*db)) std::abort();
    return std::move(*db);
}

morvellan_server::Status write_all(sqlite::Connection& db) {
    auto tx = MV_TRY(sqlite::Transaction::begin(db));
    for (const auto& t : chats()) {
        MV_TRY(threads::upsert_thread(tx, t));
        for (std::size_t i = 0; i < t.messages.size(); ++i) {
            MV_TRY(threads::upsert_message(tx, t.id, i, t.messages[i]));
        }
    }
    return tx.commit();
}

// The store's database, written once and loaded by both load benchmarks.
sqlite::Connection& loaded_db() {
    static sqlite::Connection db = [] {
        auto c = fresh_db("load.db");
        if (!write_all(c)) std::abort();
        return c;
    }();
    return db;
}

void report_memory(benchmark::State& state, std::int64_t heap_before) {
    state.counters["peak_heap_MB"] = static_cast<double>(g_peak.load() - heap_before) / (1 << 20);
    std::uintmax_t file = 0;
    for (const char* suffix : {"", "-wal"}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size((bench_dir() / "load.db").string() + suffix, ec);
        if (!ec) file += size;
    }
    state.counters["db_file_MB"] = static_cast<double>(file) / (1 << 20);
    state.counters["sqlite_peak_MB"] = static_cast<double>(sqlite3_memory_highwater(0)) / (1 << 20);
}

// All chats in one insert_threads call, so in one transaction like the baseline's.
void BM_InsertThreads(benchmark::State& state) {
    chats();
    const auto folder = bench_dir() / "store";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        auto store = persistence::store::open_store(folder);
        if (!store) std::abort();
        std::vector<types::Thread> batch = chats();
        state.ResumeTiming();
        if (auto s = (*store)->insert_threads(std::move(batch)); !s) state.SkipWithError(s.error().c_str());
        state.PauseTiming();
        store->reset();
        state.ResumeTiming();
    }
}

// The same rows with one INSERT per table prepared once and the JSON texts made beforehand.
void BM_PlainInsert(benchmark::State& state) {
    std::vector<std::vector<std::string>> message_json;
    for (const auto& t : chats()) {
        for (const auto& m : t.messages) {
            using persistence::columns::to_json;
            message_json.push_back({to_json(m.tools), to_json(m.plan), to_json(m.files), to_json(m.parts),
                                    to_json(m.usage).value_or(""), to_json(m.turn).value_or("")});
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto db = fresh_db("plain.db");
        state.ResumeTiming();
        auto tx = sqlite::Transaction::begin(db);
        auto th = db.prepare(
            "INSERT INTO threads (id, project_id, title, agent, model, session_id, created_at, position, "
            "slash_commands) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        auto ms = db.prepare(
            "INSERT INTO messages (id, thread_id, position, role, text, created_at, status, tools, plan, "
            "files, "
            "finished_at, parts, usage, turn) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
            "?13, ?14)");
        std::size_t k = 0;
        for (const auto& t : chats()) {
            th->reset();
            (void)th->bind_all(t.id, t.projectId, t.title, "claude", t.model, t.sessionId, t.createdAt, t.position,
                               "[{\"name\":\"review\",\"description\":\"Review the diff\"}]");
            (void)th->run();
            for (std::size_t i = 0; i < t.messages.size(); ++i, ++k) {
                const auto& m = t.messages[i];
                const auto& j = message_json[k];
                ms->reset();
                (void)ms->bind_all(m.id, t.id, static_cast<std::uint64_t>(i), "user", m.text, m.createdAt, "complete",
                                   j[0], j[1], j[2], m.finishedAt, j[3], j[4], j[5]);
                (void)ms->run();
            }
        }
        (void)tx->commit();
    }
}

// The chats go again outside the timing: freeing them is not loading.
void BM_LoadThreads(benchmark::State& state) {
    auto& db = loaded_db();
    for (auto _ : state) {
        auto loaded = threads::load_threads(db);
        if (!loaded || loaded->size() != kChats) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
        state.PauseTiming();
        loaded = morvellan_server::Error{};
        state.ResumeTiming();
    }
}

// The same load counting every allocation: the heap it needs at its highest.
void BM_LoadThreadsHeap(benchmark::State& state) {
    auto& db = loaded_db();
    for (auto _ : state) {
        g_heap = 0;
        g_peak = 0;
        g_counting = true;
        sqlite3_memory_highwater(1);
        auto loaded = threads::load_threads(db);
        g_counting = false;
        if (!loaded || loaded->size() != kChats) state.SkipWithError("load failed");
        report_memory(state, 0);
        state.PauseTiming();
        loaded = morvellan_server::Error{};
        state.ResumeTiming();
    }
}

std::size_t touch_row(sqlite3_stmt* st) {
    std::size_t bytes = 0;
    for (int c = 0, n = sqlite3_column_count(st); c < n; ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_INTEGER) {
            bytes += static_cast<std::size_t>(sqlite3_column_int64(st, c) & 1);
        } else {
            const unsigned char* text = sqlite3_column_text(st, c);
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c)) + (text ? text[0] : 0);
        }
    }
    return bytes;
}

// The loader's three queries, each row's columns read as they are stored and dropped.
void BM_PlainSelect(benchmark::State& state) {
    auto& db = loaded_db();
    sqlite3* h = db.handle();
    for (auto _ : state) {
        std::size_t bytes = 0;
        std::vector<std::string> ids;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h,
                           "SELECT id, project_id, title, agent, model, session_id, created_at, access_mode, goal, "
                           "position, folder_id, effort, archived_at, parent, plan_mode, slash_commands, "
                           "imported_from, context_pending, role, role_pending FROM threads ORDER BY position",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            bytes += touch_row(st);
            ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        }
        sqlite3_finalize(st);
        sqlite3_prepare_v2(h,
                           "SELECT key, value FROM app_state WHERE key LIKE 'compact-window:%' OR key LIKE "
                           "'chat-background:%' OR key LIKE 'favorite:%' OR key LIKE 'pinned:%'",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) bytes += touch_row(st);
        sqlite3_finalize(st);
        sqlite3_prepare_v2(h,
                           "SELECT id, role, text, created_at, status, tools, plan, files, error, approvals, "
                           "attachments, steer, finished_at, usage, queued, parts, cut_off, refusal, turn, checks "
                           "FROM messages WHERE thread_id = ?1 ORDER BY position",
                           -1, &st, nullptr);
        for (const auto& id : ids) {
            sqlite3_reset(st);
            sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
            while (sqlite3_step(st) == SQLITE_ROW) bytes += touch_row(st);
        }
        sqlite3_finalize(st);
        if (ids.size() != kChats) state.SkipWithError("select failed");
        benchmark::DoNotOptimize(bytes);
    }
}

BENCHMARK(BM_InsertThreads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadThreads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSelect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadThreadsHeap)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    const int rc = morvellan_bench::run_with_ratios(
        argc, argv, {{"BM_LoadThreads", "BM_PlainSelect"}, {"BM_InsertThreads", "BM_PlainInsert"}});
    std::error_code ec;
    std::filesystem::remove_all(bench_dir(), ec);
    return rc;
}
