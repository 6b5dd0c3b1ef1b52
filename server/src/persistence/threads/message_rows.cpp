#include "persistence/threads/message_rows.h"

#include <optional>
#include <string>

#include "persistence/columns.h"

namespace morvellan_server::persistence::threads {

Status message_from_row(const sqlite::Statement& row, types::Message& m) {
    using namespace columns;
    FirstError take;
    // The texts are copied straight from the row into the message.
    m.id.assign(take(row.text_view(0)));
    m.role = take(enum_from_text<types::Role>(row, 1));
    m.text.assign(take(row.text_view(2)));
    m.createdAt = take(row.unsigned_integer(3));
    m.status = take(enum_from_text<types::MessageStatus>(row, 4));
    m.tools = take(list_column<types::ToolCall>(row, 5));
    m.plan = take(list_column<types::PlanStep>(row, 6));
    m.files = take(list_column<std::string>(row, 7));
    m.error = take(row.optional_text(8));
    m.approvals = take(list_column<types::Approval>(row, 9));
    m.attachments = take(list_column<types::Attachment>(row, 10));
    m.steer = take(row.flag(11));
    m.finishedAt = take(row.optional_unsigned(12));
    m.usage = take(record_column<types::TokenUsage>(row, 13));
    m.queued = take(row.flag(14));
    m.parts = take(list_column<types::Part>(row, 15));
    m.cutOff = take(row.flag(16));
    m.refusal = take(record_column<types::Refusal>(row, 17));
    m.turn = take(record_column<types::TurnTrees>(row, 18));
    m.checks = take(record_column<types::TurnChecks>(row, 19));
    if (take.failed()) return std::move(take).take();
    return {};
}

Status upsert_message(sqlite::Transaction& tx, std::string_view thread_id, std::size_t position,
                      const types::Message& m, InPlace in_place) {
    using columns::enum_text;
    using columns::to_json;
    const std::string_view role = m.role == types::Role::Assistant ? "assistant" : "user";
    const std::string tools = to_json(m.tools), plan = to_json(m.plan), files = to_json(m.files),
                      approvals = to_json(m.approvals), attachments = to_json(m.attachments), parts = to_json(m.parts);
    const std::optional<std::string> usage = to_json(m.usage), refusal = to_json(m.refusal), turn = to_json(m.turn),
                                     checks = to_json(m.checks);
    // Both statements number the values alike; the update leaves ?2, ?4 and ?6 unused.
    const auto bind = [&](sqlite::Statement& st) {
        return st.bind_all(m.id, thread_id, static_cast<std::uint64_t>(position), role, m.text, m.createdAt,
                           enum_text(m.status), tools, plan, files, m.error, approvals, attachments, m.steer,
                           m.finishedAt, usage, m.queued, parts, m.cutOff, refusal, turn, checks);
    };
    if (in_place == InPlace::Maybe) {
        // The usual case, a stored message at its position: its position is not assigned, so the
        // (thread_id, position) index is left alone and an unchanged row writes no page.
        auto st = MV_TRY(tx.connection().cached(
            "UPDATE messages SET text = ?5, status = ?7, tools = ?8, plan = ?9, files = ?10, error = ?11, "
            "approvals = ?12, attachments = ?13, steer = ?14, finished_at = ?15, usage = ?16, queued = ?17, "
            "parts = ?18, cut_off = ?19, refusal = ?20, turn = ?21, checks = ?22 WHERE id = ?1 AND position = ?3"));
        MV_TRY(bind(*st));
        MV_TRY(st->run());
        if (tx.connection().changes() > 0) return {};
    }
    auto st = MV_TRY(tx.connection().cached(
        "INSERT INTO messages (id, thread_id, position, role, text, created_at, status, tools, plan, files, "
        "error, "
        "approvals, attachments, steer, finished_at, usage, queued, parts, cut_off, refusal, turn, checks) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
        "?21, "
        "?22) "
        "ON CONFLICT (id) DO UPDATE SET position = excluded.position, text = excluded.text, "
        "status = excluded.status, tools = excluded.tools, plan = excluded.plan, files = excluded.files, "
        "error = excluded.error, approvals = excluded.approvals, attachments = excluded.attachments, "
        "finished_at = excluded.finished_at, usage = excluded.usage, steer = excluded.steer, "
        "queued = excluded.queued, parts = excluded.parts, cut_off = excluded.cut_off, "
        "refusal = excluded.refusal, turn = excluded.turn, checks = excluded.checks"));
    MV_TRY(bind(*st));
    return st->run();
}

namespace {

struct ColumnName {
    MessageColumn column;
    std::string_view name;
};

constexpr ColumnName kColumnNames[] = {
    {MessageColumn::Text, "text"},           {MessageColumn::Status, "status"},
    {MessageColumn::Tools, "tools"},         {MessageColumn::Plan, "plan"},
    {MessageColumn::Files, "files"},         {MessageColumn::Error, "error"},
    {MessageColumn::Approvals, "approvals"}, {MessageColumn::Attachments, "attachments"},
    {MessageColumn::Steer, "steer"},         {MessageColumn::FinishedAt, "finished_at"},
    {MessageColumn::Usage, "usage"},         {MessageColumn::Queued, "queued"},
    {MessageColumn::Parts, "parts"},         {MessageColumn::CutOff, "cut_off"},
    {MessageColumn::Refusal, "refusal"},     {MessageColumn::Turn, "turn"},
    {MessageColumn::Checks, "checks"},
};

Status bind_column(sqlite::Statement& st, int index, MessageColumn column, const types::Message& m) {
    using columns::enum_text;
    using columns::to_json;
    switch (column) {
        case MessageColumn::Text: return st.bind(index, m.text);
        case MessageColumn::Status: return st.bind(index, enum_text(m.status));
        case MessageColumn::Tools: return st.bind(index, to_json(m.tools));
        case MessageColumn::Plan: return st.bind(index, to_json(m.plan));
        case MessageColumn::Files: return st.bind(index, to_json(m.files));
        case MessageColumn::Error: return st.bind(index, m.error);
        case MessageColumn::Approvals: return st.bind(index, to_json(m.approvals));
        case MessageColumn::Attachments: return st.bind(index, to_json(m.attachments));
        case MessageColumn::Steer: return st.bind(index, m.steer);
        case MessageColumn::FinishedAt: return st.bind(index, m.finishedAt);
        case MessageColumn::Usage: return st.bind(index, to_json(m.usage));
        case MessageColumn::Queued: return st.bind(index, m.queued);
        case MessageColumn::Parts: return st.bind(index, to_json(m.parts));
        case MessageColumn::CutOff: return st.bind(index, m.cutOff);
        case MessageColumn::Refusal: return st.bind(index, to_json(m.refusal));
        case MessageColumn::Turn: return st.bind(index, to_json(m.turn));
        case MessageColumn::Checks: return st.bind(index, to_json(m.checks));
    }
    return fail("unknown message column");
}

}  // namespace

Result<bool> update_message_columns(sqlite::Transaction& tx, std::size_t position, const types::Message& m,
                                    MessageColumns columns) {
    // One statement for each set of columns, prepared once: the sets are the few kinds of event.
    std::string sql = "UPDATE messages SET ";
    int next = 3;
    for (const ColumnName& c : kColumnNames) {
        if ((columns & static_cast<MessageColumns>(c.column)) == 0) continue;
        if (next > 3) sql += ", ";
        sql.append(c.name).append(" = ?").append(std::to_string(next++));
    }
    if (next == 3) return fail("no column to write");
    sql += " WHERE id = ?1 AND position = ?2";
    auto st = MV_TRY(tx.connection().cached(sql));
    MV_TRY(st->bind(1, m.id));
    MV_TRY(st->bind(2, static_cast<std::uint64_t>(position)));
    int index = 3;
    for (const ColumnName& c : kColumnNames) {
        if ((columns & static_cast<MessageColumns>(c.column)) == 0) continue;
        MV_TRY(bind_column(*st, index++, c.column, m));
    }
    MV_TRY(st->run());
    return tx.connection().changes() > 0;
}

}  // namespace morvellan_server::persistence::threads
