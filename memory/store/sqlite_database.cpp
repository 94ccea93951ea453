/*
 * Opens a SQLite connection, runs SQL on it and reads typed columns back; a failure to open,
 * prepare, bind or step is thrown as a MemoryStoreError. A statement takes its values through
 * bind, moves from row to row with step, and its column readers apply to the row step has just
 * reached. run chains these calls for one statement, while exec hands a whole text to the library.
 * A statement takes its error messages from its connection, so the connection has to outlive it.
 */
#include "memory/store/sqlite_database.hpp"

#include <sqlite3.h>

#include <climits>

namespace orvek::memory {

namespace {

constexpr int openFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

std::string messageOf(sqlite3* handle) {
    if (handle == nullptr) return "closed";
    const char* message = sqlite3_errmsg(handle);
    return message != nullptr ? std::string(message) : std::string("closed");
}

}  // namespace

SQLiteDatabase::SQLiteDatabase(const std::string& path) {
    sqlite3* handle = nullptr;
    int result = sqlite3_open_v2(path.c_str(), &handle, openFlags, nullptr);
    if (result == SQLITE_OK && handle != nullptr) {
        handle_ = handle;
        return;
    }
    if (handle == nullptr) throw MemoryStoreError::sqlite(result, "unable to open database");
    std::string message = messageOf(handle);
    // A failed open can still hand back a handle, and the destructor does not run after a throwing
    // constructor, so it is closed here, after its message has been copied.
    sqlite3_close_v2(handle);
    throw MemoryStoreError::sqlite(result, message);
}

SQLiteDatabase::~SQLiteDatabase() {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

std::string SQLiteDatabase::errorMessage() const { return messageOf(handle_); }

void SQLiteDatabase::exec(const std::string& sql) {
    char* error = nullptr;
    // SQLite stops at the first statement that fails; those before it keep their effect unless a
    // transaction is open around them.
    int result = sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &error);
    if (result == SQLITE_OK) {
        sqlite3_free(error);
        return;
    }
    std::string message = error != nullptr ? std::string(error) : errorMessage();
    sqlite3_free(error);
    throw MemoryStoreError::sqlite(result, message);
}

void SQLiteDatabase::run(std::string_view sql, const std::vector<SQLValue>& values) {
    SQLiteStatement statement(*this, sql);
    statement.bind(values);
    while (statement.step()) {
    }
}

std::int64_t SQLiteDatabase::changes() const {
    return handle_ != nullptr ? static_cast<std::int64_t>(sqlite3_changes64(handle_)) : 0;
}

SQLiteStatement::SQLiteStatement(SQLiteDatabase& database, std::string_view sql) : database_(database) {
    // The length is passed on as an int, and a negative one would make SQLite read up to the first
    // zero byte instead.
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) throw MemoryStoreError::sqlite(SQLITE_TOOBIG, "string or blob too big");
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(database.handle(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (result != SQLITE_OK || statement == nullptr) {
        // A text without any statement prepares "successfully" to no statement: that is a failure too,
        // reported with the result code (0).
        if (statement != nullptr) sqlite3_finalize(statement);
        throw MemoryStoreError::sqlite(result, database.errorMessage());
    }
    statement_ = statement;
}

SQLiteStatement::~SQLiteStatement() { sqlite3_finalize(statement_); }

void SQLiteStatement::fail(int result) const { throw MemoryStoreError::sqlite(result, database_.errorMessage()); }

// Has to come before the first step, since SQLite refuses to bind to a statement under way and
// nothing here resets one. Parameters without a value stay NULL; a value too many fails with
// SQLITE_RANGE.
void SQLiteStatement::bind(const std::vector<SQLValue>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i >= static_cast<std::size_t>(INT_MAX)) fail(SQLITE_RANGE);
        const int index = static_cast<int>(i) + 1;
        const auto& storage = values[i].storage();
        int result = SQLITE_OK;
        // The case numbers are positions in SQLValue::Storage, so the two must change together.
        switch (storage.index()) {
            case 0: {
                // The explicit byte length keeps a text holding U+0000 whole.
                const std::string& text = std::get<0>(storage);
                // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's values may go away
                // before step.
                result = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                             SQLITE_UTF8);
                break;
            }
            case 1:
                result = sqlite3_bind_double(statement_, index, std::get<1>(storage));
                break;
            case 2:
                result = sqlite3_bind_int64(statement_, index, static_cast<sqlite3_int64>(std::get<2>(storage)));
                break;
            default:
                result = sqlite3_bind_null(statement_, index);
                break;
        }
        if (result != SQLITE_OK) fail(result);
    }
}

bool SQLiteStatement::step() {
    int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    fail(result);
}

bool SQLiteStatement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::optional<std::string> SQLiteStatement::text(int column) const {
    // The NULL test comes first because the column's type is undefined once sqlite3_column_text
    // has converted it.
    if (isNull(column)) return std::nullopt;
    const unsigned char* bytes = sqlite3_column_text(statement_, column);
    if (bytes == nullptr) return std::nullopt;
    // The length is read after the text pointer, as SQLite asks, so it counts the converted UTF-8 bytes.
    int length = sqlite3_column_bytes(statement_, column);
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

std::optional<std::int64_t> SQLiteStatement::integer(int column) const {
    if (isNull(column)) return std::nullopt;
    // A value of another type is converted, not refused: a real 3.9 reads as 3.
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

std::optional<double> SQLiteStatement::real(int column) const {
    if (isNull(column)) return std::nullopt;
    return sqlite3_column_double(statement_, column);
}

}  // namespace orvek::memory
