// A prepared statement: numbered parameters bound by type, and column getters that check the
// stored kind instead of letting SQLite convert it.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "result.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace morvellan_server::persistence::sqlite {

class Connection;

// The kind of the value in a column of the current row, as SQLite stores it.
enum class Kind : std::uint8_t { Integer, Real, Text, Blob, Null };
std::string_view kind_name(Kind kind);

class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters count from 1, as ?1, ?2 ... in the SQL.
    Status bind(int index, std::string_view value);
    Status bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Status bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Status bind(int index, std::int64_t value);
    // Above the largest signed 64-bit integer a value cannot be stored: refused, never wrapped.
    Status bind(int index, std::uint64_t value);
    Status bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Status bind(int index, double value);
    Status bind(int index, std::nullptr_t);
    template <class T>
    requires(std::signed_integral<T> && !std::same_as<T, std::int64_t>) Status bind(int index, T value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    template <class T>
    requires(std::unsigned_integral<T> && !std::same_as<T, bool> && !std::same_as<T, std::uint64_t>) Status
        bind(int index, T value) {
        return bind(index, static_cast<std::uint64_t>(value));
    }
    template <class T>
    Status bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }

    // Binds the arguments to ?1 ... ?N in order, stopping at the first failure.
    template <class... A>
    Status bind_all(const A&... args) {
        Status status;
        int index = 0;
        (void)(((status = bind(++index, args)), status.ok()) && ...);
        return status;
    }

    // True when a row is ready, false when the statement has finished.
    Result<bool> step();
    // Steps to the end, ignoring any rows: for statements that change things.
    Status run();
    // Makes the statement ready to run again with new parameters.
    void reset();

    // Runs the statement and calls `row` for each row, stopping at the first failure.
    template <class F>
    Status each_row(F&& row) {
        while (true) {
            auto more = MV_TRY(step());
            if (!more) return {};
            MV_TRY(row(*this));
        }
    }

    // Runs the statement and appends the record `read` (Result<T>(const Statement&)) makes of
    // each row, stopping at the first failure.
    template <class T, class Read>
    Status append_rows(std::vector<T>& out, Read&& read) {
        return each_row([&](const Statement& row) -> Status {
            out.push_back(MV_TRY(read(row)));
            return {};
        });
    }

    // Getters for the current row. Columns count from 0. A value of another kind fails; NULL is
    // accepted only by the optional getters.
    int column_count() const;
    Kind kind(int column) const;
    std::string_view column_name(int column) const;
    Result<std::string> text(int column) const;
    // The same without a copy: valid until the next step, reset or end of the statement.
    Result<std::string_view> text_view(int column) const;
    Result<std::optional<std::string>> optional_text(int column) const;
    Result<std::optional<std::string_view>> optional_text_view(int column) const;
    // Text from another program's database: bytes that are not UTF-8 become U+FFFD instead of
    // failing. Any other kind still fails.
    Result<std::string> lossy_text(int column) const;
    Result<std::optional<std::string>> optional_lossy_text(int column) const;
    Result<std::int64_t> integer(int column) const;
    Result<std::optional<std::int64_t>> optional_integer(int column) const;
    // A negative integer fails.
    Result<std::uint64_t> unsigned_integer(int column) const;
    Result<std::optional<std::uint64_t>> optional_unsigned(int column) const;
    Result<std::uint32_t> unsigned32(int column) const;
    // Any integer; other than 0 is true.
    Result<bool> flag(int column) const;

    // The error of a value in `column` that a reader above this layer refused.
    Error conversion_error(int column, std::string_view message) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Status check_bind(int rc, int index);
    Error wrong_kind(int column) const;
    // The column's value in the current row, or null out of range; then the typed reads of it.
    sqlite3_value* cell(int column) const;
    static bool is_null(sqlite3_value* cell);
    Result<std::string_view> text_in(int column, sqlite3_value* cell) const;
    Result<std::int64_t> integer_in(int column, sqlite3_value* cell) const;
    Result<std::uint64_t> unsigned_in(int column, sqlite3_value* cell) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace morvellan_server::persistence::sqlite
