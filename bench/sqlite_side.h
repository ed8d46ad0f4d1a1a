// bench/sqlite_side.h - SQLite as the benchmark drives it: the same user
// records in one table with the same two indexes,
//
//   users(surname BLOB, first BLOB, level INTEGER, rec BLOB)
//   user_index  UNIQUE (surname, first)     the engine's 32-byte unique key
//   level_index (level DESC, surname)       the engine's duplicates key (the
//                                           rowid plays the record position)
//
// where rec holds the whole 652-byte record. Every statement runs in its own
// transaction (autocommit). The modes: shared is normal locking with the
// write-ahead log and synchronous=NORMAL (a commit is not flushed); durable
// is the same with synchronous=FULL (each commit flushes the log);
// exclusive is locking_mode=EXCLUSIVE with the log and synchronous=NORMAL.
//
// Tuned (cache_kib, mmap_bytes and keyed_on_name set before sqlite_open):
// the same modes with a larger page cache, the database file read through a
// memory mapping of up to mmap_bytes (the log is still read with pread), and
// the table keyed on the name,
//
//   users(surname, first, level, rec, PRIMARY KEY(surname, first)) WITHOUT ROWID
//   level_index (level DESC, surname)       (each entry carries the name)
//
// so that a find by name is one descent of the table's own tree instead of
// one through user_index and a second through the rowids.
#pragma once
#include <cstdint>
#include <string>

#include "bench/engine_side.h"

struct sqlite3;
struct sqlite3_stmt;

namespace bench {

struct sqlite_side {
    std::string path;
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* find = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_stmt* scan = nullptr;
    uint32_t count = 0;
    int64_t cache_kib = 0;    // 0: SQLite's default page cache
    int64_t mmap_bytes = 0;   // 0: no mapping (SQLite's default)
    bool keyed_on_name = false;  // the WITHOUT ROWID table keyed on the name
};

// Opens (creating) the database at path in the mode; false with the
// message printed on failure.
[[nodiscard]] bool sqlite_open(sqlite_side& s, const std::string& path, run_mode mode);
void sqlite_close(sqlite_side& s);
void sqlite_remove(sqlite_side& s);
// synchronous=FULL (true) or NORMAL.
[[nodiscard]] bool sqlite_set_durable(sqlite_side& s, bool on);

[[nodiscard]] bool sqlite_add(sqlite_side& s, const uint8_t* rec);
[[nodiscard]] bool sqlite_find(sqlite_side& s, const uint8_t* key, uint8_t* out);
[[nodiscard]] bool sqlite_rewrite(sqlite_side& s, const uint8_t* key, const uint8_t* rec);
// The ordered scan through user_index: first starts it, next steps; false
// at the end or on an error.
[[nodiscard]] bool sqlite_first(sqlite_side& s, uint8_t* out);
[[nodiscard]] bool sqlite_next(sqlite_side& s, uint8_t* out);
void sqlite_end_scan(sqlite_side& s);
const char* sqlite_message(const sqlite_side& s);

}  // namespace bench
