#pragma once
// A read transaction around several statements, so that all of them see one snapshot of the database file
// even while another process writes to it. It only reads, so ending it can neither lose nor half-write data.

#include <utility>

#include "memory/store/sqlite_database.hpp"

namespace orvek::memory {

template <typename Body>
decltype(auto) inReadTransaction(SQLiteDatabase& db, Body&& body) {
    db.exec("BEGIN");
    try {
        decltype(auto) result = std::forward<Body>(body)();
        db.exec("COMMIT");
        return result;
    } catch (...) {
        try {
            db.exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

}  // namespace orvek::memory
