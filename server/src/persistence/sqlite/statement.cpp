#include "persistence/sqlite/statement.h"

#include <sqlite3.h>

#include <limits>
#include <string>
#include <utility>

#include "utf8/utf8.h"

namespace morvellan_server::persistence::sqlite {

std::string_view kind_name(Kind kind) {
    switch (kind) {
        case Kind::Integer: return "Integer";
        case Kind::Real: return "Real";
        case Kind::Text: return "Text";
        case Kind::Blob: return "Blob";
        case Kind::Null: return "Null";
    }
    return "Null";
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::check_bind(int rc, int index) {
    if (rc == SQLITE_OK) return {};
    if (rc == SQLITE_RANGE) return fail("the statement has no parameter ?" + std::to_string(index));
    return fail(sqlite3_errmsg(db_));
}

// A row holding bytes that are not UTF-8 could never be read back, so they never reach one. A view
// without storage is the empty text, not NULL.
Status Statement::bind(int index, std::string_view value) {
    if (const std::size_t bad = utf8::first_invalid(value); bad != std::string_view::npos) {
        return fail("the text of parameter ?" + std::to_string(index) + " is not valid UTF-8 (byte " +
                    std::to_string(bad) + ")");
    }
    const char* data = value.data() != nullptr ? value.data() : "";
    return check_bind(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
}

Status Statement::bind(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value), index);
}

Status Statement::bind(int index, std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail("the value " + std::to_string(value) + " of parameter ?" + std::to_string(index) +
                    " is too large for a database integer");
    }
    return bind(index, static_cast<std::int64_t>(value));
}

Status Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value), index); }

Status Statement::bind(int index, std::nullptr_t) { return check_bind(sqlite3_bind_null(stmt_, index), index); }

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(db_));
}

Status Statement::run() {
    while (true) {
        auto more = MV_TRY(step());
        if (!more) return {};
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

Kind Statement::kind(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return Kind::Integer;
        case SQLITE_FLOAT: return Kind::Real;
        case SQLITE_TEXT: return Kind::Text;
        case SQLITE_BLOB: return Kind::Blob;
        default: return Kind::Null;
    }
}

std::string_view Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name ? name : "";
}

Error Statement::wrong_kind(int column) const {
    if (column < 0 || column >= column_count()) return fail("invalid column index " + std::to_string(column));
    return fail("invalid column type " + std::string(kind_name(kind(column))) + " at index " + std::to_string(column) +
                " (" + std::string(column_name(column)) + ")");
}

Error Statement::conversion_error(int column, std::string_view message) const {
    return fail("conversion error from type " + std::string(kind_name(kind(column))) + " at index " +
                std::to_string(column) + " (" + std::string(column_name(column)) + "): " + std::string(message));
}

// The getters read the column's value object: one call that takes the handle's mutex instead of one
// per question. The object is only safe on one thread, which is how a connection is used.
sqlite3_value* Statement::cell(int column) const {
    if (column < 0 || column >= column_count()) return nullptr;
    return sqlite3_column_value(stmt_, column);
}

bool Statement::is_null(sqlite3_value* cell) { return cell != nullptr && sqlite3_value_type(cell) == SQLITE_NULL; }

Result<std::string_view> Statement::text_in(int column, sqlite3_value* cell) const {
    if (cell == nullptr || sqlite3_value_type(cell) != SQLITE_TEXT) return wrong_kind(column);
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(cell));
    std::string_view value(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(cell)));
    if (utf8::first_invalid(value) != std::string_view::npos) return conversion_error(column, "invalid UTF-8");
    return value;
}

Result<std::int64_t> Statement::integer_in(int column, sqlite3_value* cell) const {
    if (cell == nullptr || sqlite3_value_type(cell) != SQLITE_INTEGER) return wrong_kind(column);
    return static_cast<std::int64_t>(sqlite3_value_int64(cell));
}

Result<std::uint64_t> Statement::unsigned_in(int column, sqlite3_value* cell) const {
    const std::int64_t value = MV_TRY(integer_in(column, cell));
    if (value < 0) return conversion_error(column, "the value " + std::to_string(value) + " is negative");
    return static_cast<std::uint64_t>(value);
}

Result<std::string_view> Statement::text_view(int column) const { return text_in(column, cell(column)); }

Result<std::string> Statement::text(int column) const { return std::string(MV_TRY(text_view(column))); }

Result<std::optional<std::string_view>> Statement::optional_text_view(int column) const {
    sqlite3_value* c = cell(column);
    if (is_null(c)) return std::optional<std::string_view>();
    return std::optional<std::string_view>(MV_TRY(text_in(column, c)));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
    const std::optional<std::string_view> view = MV_TRY(optional_text_view(column));
    if (!view) return std::optional<std::string>();
    return std::optional<std::string>(std::string(*view));
}

Result<std::string> Statement::lossy_text(int column) const {
    sqlite3_value* c = cell(column);
    if (c == nullptr || sqlite3_value_type(c) != SQLITE_TEXT) return wrong_kind(column);
    const auto* data = reinterpret_cast<const char*>(sqlite3_value_text(c));
    return utf8::lossy(std::string_view(data ? data : "", static_cast<std::size_t>(sqlite3_value_bytes(c))));
}

Result<std::optional<std::string>> Statement::optional_lossy_text(int column) const {
    if (is_null(cell(column))) return std::optional<std::string>();
    return std::optional<std::string>(MV_TRY(lossy_text(column)));
}

Result<std::int64_t> Statement::integer(int column) const { return integer_in(column, cell(column)); }

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
    sqlite3_value* c = cell(column);
    if (is_null(c)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(MV_TRY(integer_in(column, c)));
}

Result<std::uint64_t> Statement::unsigned_integer(int column) const { return unsigned_in(column, cell(column)); }

Result<std::optional<std::uint64_t>> Statement::optional_unsigned(int column) const {
    sqlite3_value* c = cell(column);
    if (is_null(c)) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(MV_TRY(unsigned_in(column, c)));
}

Result<std::uint32_t> Statement::unsigned32(int column) const {
    auto value = MV_TRY(integer(column));
    if (value < 0 || value > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
        return conversion_error(column, "the value " + std::to_string(value) + " is out of range for u32");
    }
    return static_cast<std::uint32_t>(value);
}

Result<bool> Statement::flag(int column) const {
    auto value = MV_TRY(integer(column));
    return value != 0;
}

}  // namespace morvellan_server::persistence::sqlite
