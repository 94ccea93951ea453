#pragma once
// A thin layer over SQLite's C interface: one connection (SQLiteDatabase), one prepared statement
// (SQLiteStatement) and the values bound to statement parameters (SQLValue). Every failure becomes a
// MemoryStoreError::SQLite with the library's result code and the most specific message there is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "memory/store/memory_store_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvek::memory {

// A value for one statement parameter: text, real, integer or null.
class SQLValue {
   public:
    using Storage = std::variant<std::string, double, std::int64_t, std::monostate>;

    static SQLValue text(std::string value) { return SQLValue(Storage(std::in_place_index<0>, std::move(value))); }
    static SQLValue real(double value) { return SQLValue(Storage(std::in_place_index<1>, value)); }
    static SQLValue integer(std::int64_t value) { return SQLValue(Storage(std::in_place_index<2>, value)); }
    static SQLValue null() { return SQLValue(Storage(std::in_place_index<3>)); }
    // Null when absent: the store's convention for optional columns.
    static SQLValue optionalText(const std::optional<std::string>& value) { return value ? text(*value) : null(); }
    static SQLValue optionalReal(const std::optional<double>& value) { return value ? real(*value) : null(); }

    const Storage& storage() const { return storage_; }
    bool operator==(const SQLValue&) const = default;

   private:
    explicit SQLValue(Storage storage) : storage_(std::move(storage)) {}
    Storage storage_;
};

// One connection, opened read-write (created when missing) in serialized mode; closed when the object ends.
class SQLiteDatabase {
   public:
    explicit SQLiteDatabase(const std::string& path);  // throws MemoryStoreError
    ~SQLiteDatabase();
    SQLiteDatabase(const SQLiteDatabase&) = delete;
    SQLiteDatabase& operator=(const SQLiteDatabase&) = delete;

    // Runs a text of one or more statements, discarding any rows.
    void exec(const std::string& sql);
    // Prepares one statement, binds the values, steps through every row and discards them.
    void run(std::string_view sql, const std::vector<SQLValue>& values = {});
    // Rows changed by the most recent INSERT, UPDATE or DELETE on this connection; read it right after
    // the statement, before anything else runs on the connection.
    std::int64_t changes() const;

    sqlite3* handle() const { return handle_; }
    // The connection's current error message, or "closed" without a connection.
    std::string errorMessage() const;

   private:
    sqlite3* handle_ = nullptr;
};

// One prepared statement; finalized when the object ends. It never outlives its database.
class SQLiteStatement {
   public:
    SQLiteStatement(SQLiteDatabase& database, std::string_view sql);  // throws MemoryStoreError
    ~SQLiteStatement();
    SQLiteStatement(const SQLiteStatement&) = delete;
    SQLiteStatement& operator=(const SQLiteStatement&) = delete;

    // Binds values[i] to parameter i + 1; an empty list binds nothing.
    void bind(const std::vector<SQLValue>& values);
    // True for a row, false when done; any other result throws.
    bool step();

    // Column reads by 0-based index on a stepped row. A NULL column reads as absent. Text is read with its
    // byte length, so a text holding U+0000 comes back whole.
    bool isNull(int column) const;
    std::optional<std::string> text(int column) const;
    std::optional<std::int64_t> integer(int column) const;
    std::optional<double> real(int column) const;

    sqlite3_stmt* handle() const { return statement_; }

   private:
    [[noreturn]] void fail(int result) const;

    sqlite3_stmt* statement_ = nullptr;
    SQLiteDatabase& database_;
};

}  // namespace orvek::memory
