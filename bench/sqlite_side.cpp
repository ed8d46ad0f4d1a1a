// bench/sqlite_side.cpp - the SQLite counterpart of each timed operation.
#include "bench/sqlite_side.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/workload.h"

namespace bench {

namespace {

bool exec(sqlite_side& s, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(s.db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, message != nullptr ? message : "?");
    sqlite3_free(message);
    return false;
}

bool prepare(sqlite_side& s, const char* sql, sqlite3_stmt** stmt) {
    // The persistent flag tells SQLite the statement will be kept and reused many times, so it
    // avoids tying up lookaside memory.
    if (sqlite3_prepare_v3(s.db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, sqlite3_errmsg(s.db));
    return false;
}

// The key is the surname followed directly by the first name, name_bytes each. sqlite_find passes
// 1 to fill ?1 and ?2; sqlite_rewrite passes 3 to fill ?3 and ?4.
void bind_key(sqlite3_stmt* stmt, int first_parameter, const uint8_t* key) {
    sqlite3_bind_blob(stmt, first_parameter, key, name_bytes, SQLITE_STATIC);
    sqlite3_bind_blob(stmt, first_parameter + 1, key + name_bytes, name_bytes, SQLITE_STATIC);
}

bool copy_row(sqlite3_stmt* stmt, uint8_t* out) {
    const void* blob = sqlite3_column_blob(stmt, 0);
    // Requiring the exact length keeps memcpy within both the blob and out, which must hold
    // record_bytes. The blob pointer dies at the next step or reset, so callers copy before
    // resetting.
    if (blob == nullptr || sqlite3_column_bytes(stmt, 0) != record_bytes) return false;
    std::memcpy(out, blob, size_t(record_bytes));
    return true;
}

// SQLite holds the mapping to the limit it was built with; a smaller one
// than asked for is said, since the column would not be what it claims.
bool set_mmap_size(sqlite_side& s) {
    const std::string pragma = "PRAGMA mmap_size=" + std::to_string(s.mmap_bytes);
    sqlite3_stmt* st = nullptr;
    if (!prepare(s, pragma.c_str(), &st)) return false;
    const bool ok = sqlite3_step(st) == SQLITE_ROW;
    const int64_t got = ok ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    if (!ok) {
        std::fprintf(stderr, "sqlite: %s: %s\n", pragma.c_str(), sqlite3_errmsg(s.db));
        return false;
    }
    if (got < s.mmap_bytes)
        std::fprintf(stderr, "sqlite: mmap_size is %lld bytes, not %lld as asked\n",
                     static_cast<long long>(got), static_cast<long long>(s.mmap_bytes));
    return true;
}

}  // namespace

bool sqlite_open(sqlite_side& s, const std::string& path, run_mode mode) {
    s.path = path;
    // SQLite usually hands back a handle even when opening fails, so the message can be read from
    // it and sqlite_close is still needed afterwards.
    if (sqlite3_open_v2(path.c_str(), &s.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        std::fprintf(stderr, "sqlite: open %s: %s\n", path.c_str(), sqlite3_errmsg(s.db));
        return false;
    }
    // The locking mode comes before the log is first used, so that an
    // exclusive connection keeps its log index in its own memory.
    if (mode == run_mode::exclusive && !exec(s, "PRAGMA locking_mode=EXCLUSIVE")) return false;
    if (!exec(s, "PRAGMA journal_mode=WAL")) return false;
    if (s.cache_kib > 0) {
        // A negative cache_size counts KiB, a positive one pages: cache_kib of 65536 gives -65536,
        // a 64 MiB cache whatever the page size.
        const std::string pragma = "PRAGMA cache_size=-" + std::to_string(s.cache_kib);
        if (!exec(s, pragma.c_str())) return false;
    }
    if (s.mmap_bytes > 0 && !set_mmap_size(s)) return false;
    // Durable groups are filled without flushing; the timed writes switch
    // synchronous=FULL on (sqlite_set_durable).
    if (!sqlite_set_durable(s, false)) return false;
    // IF NOT EXISTS leaves an existing users table as it is, so keyed_on_name shapes the table
    // only when the database is new.
    const char* schema =
        s.keyed_on_name ? "CREATE TABLE IF NOT EXISTS users(surname BLOB NOT NULL, first BLOB NOT NULL,"
                          " level INTEGER NOT NULL, rec BLOB NOT NULL, PRIMARY KEY(surname, first))"
                          " WITHOUT ROWID;"
                          "CREATE INDEX IF NOT EXISTS level_index ON users(level DESC, surname);"
                        : "CREATE TABLE IF NOT EXISTS users(surname BLOB NOT NULL, first BLOB NOT NULL,"
                          " level INTEGER NOT NULL, rec BLOB NOT NULL);"
                          "CREATE UNIQUE INDEX IF NOT EXISTS user_index ON users(surname, first);"
                          "CREATE INDEX IF NOT EXISTS level_index ON users(level DESC, surname);";
    if (!exec(s, schema)) return false;
    // Preparing resolves table and column names, so the schema must exist by now. The chain stops
    // at the first failure and leaves the later statements null.
    return prepare(s, "INSERT INTO users(surname, first, level, rec) VALUES(?1, ?2, ?3, ?4)",
                   &s.insert) &&
           prepare(s, "SELECT rec FROM users WHERE surname = ?1 AND first = ?2", &s.find) &&
           prepare(s, "UPDATE users SET level = ?1, rec = ?2 WHERE surname = ?3 AND first = ?4",
                   &s.update) &&
           prepare(s, "SELECT rec FROM users ORDER BY surname, first", &s.scan);
}

void sqlite_close(sqlite_side& s) {
    // Statements go first because sqlite3_close refuses a connection that still has unfinalized
    // ones. Finalizing null does nothing, so this also works after an open that failed halfway.
    for (sqlite3_stmt** stmt : {&s.insert, &s.find, &s.update, &s.scan}) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
    if (s.db != nullptr) sqlite3_close(s.db);
    s.db = nullptr;
}

void sqlite_remove(sqlite_side& s) {
    sqlite_close(s);
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((s.path + suffix).c_str());
    s.count = 0;
}

// The setting belongs to the connection and is not stored in the database file, so each open has
// to make it again.
bool sqlite_set_durable(sqlite_side& s, bool on) {
    return exec(s, on ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

// The name and level columns are cut from rec itself, so they agree with the stored blob. A name
// already present breaks the unique key, the step does not end in SQLITE_DONE, and the result is
// false.
bool sqlite_add(sqlite_side& s, const uint8_t* rec) {
    sqlite3_stmt* st = s.insert;
    sqlite3_bind_blob(st, 1, rec + surname_offset, name_bytes, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, rec + first_offset, name_bytes, SQLITE_STATIC);
    sqlite3_bind_int(st, 3, record_level(rec));
    sqlite3_bind_blob(st, 4, rec, record_bytes, SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

bool sqlite_find(sqlite_side& s, const uint8_t* key, uint8_t* out) {
    sqlite3_stmt* st = s.find;
    bind_key(st, 1, key);
    const bool ok = sqlite3_step(st) == SQLITE_ROW && copy_row(st, out);
    // Besides readying the statement for the next key, the reset ends the read transaction the
    // step opened.
    sqlite3_reset(st);
    return ok;
}

bool sqlite_rewrite(sqlite_side& s, const uint8_t* key, const uint8_t* rec) {
    sqlite3_stmt* st = s.update;
    sqlite3_bind_int(st, 1, record_level(rec));
    sqlite3_bind_blob(st, 2, rec, record_bytes, SQLITE_STATIC);
    bind_key(st, 3, key);
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    // An UPDATE that matches no row also ends in SQLITE_DONE, so the change count is what tells a
    // missing key from a rewritten record.
    return rc == SQLITE_DONE && sqlite3_changes(s.db) == 1;
}

// Resetting first lets a scan restart from the lowest name even if the previous one was left
// midway.
bool sqlite_first(sqlite_side& s, uint8_t* out) {
    sqlite3_reset(s.scan);
    return sqlite_next(s, out);
}

// Stop at the first false: once a statement has returned SQLITE_DONE, stepping it again starts
// over from the first row.
bool sqlite_next(sqlite_side& s, uint8_t* out) {
    return sqlite3_step(s.scan) == SQLITE_ROW && copy_row(s.scan, out);
}

// An unfinished scan holds its read snapshot, which keeps checkpoints from resetting the log; the
// reset releases it.
void sqlite_end_scan(sqlite_side& s) { sqlite3_reset(s.scan); }

const char* sqlite_message(const sqlite_side& s) {
    return s.db != nullptr ? sqlite3_errmsg(s.db) : "not open";
}

}  // namespace bench
