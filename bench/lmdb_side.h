// bench/lmdb_side.h - LMDB as the benchmark drives it: the same user
// records in one environment of two databases,
//
//   user_index   the 32-byte user key (surname, first name) -> the whole
//                652-byte record
//   level_index  18 bytes: the level in descending order (big-endian
//                0x7FFF - level), then the surname -> the user key;
//                sorted duplicates of fixed size (MDB_DUPSORT, MDB_DUPFIXED)
//
// so that a record lives once, under its unique key, as a user of LMDB
// would keep it, and the level index leads to it as the engine's does.
// Every add, find and rewrite is its own transaction; a scan is one read
// transaction with a cursor, as SQLite's scan is one statement. Read
// transactions reuse one handle (mdb_txn_reset, mdb_txn_renew).
//
// The modes: shared is the default multi-process locking with MDB_NOSYNC
// (a commit is not flushed); durable is LMDB's default sync (each commit
// flushes the data and then the meta page); exclusive is MDB_NOLOCK (no
// reader table, no writer mutex: one process owns the file) with
// MDB_NOSYNC.
#pragma once
#include <cstdint>
#include <string>

#include "bench/engine_side.h"

struct MDB_env;
struct MDB_txn;
struct MDB_cursor;

namespace bench {

struct lmdb_side {
    std::string path;   // the data file; the lock file is path + "-lock"
    MDB_env* env = nullptr;
    unsigned int user_index = 0, level_index = 0;   // database handles
    MDB_txn* reader = nullptr;                      // reset between reads
    MDB_cursor* scan = nullptr;
    bool reading = false;
    int last_error = 0;
    uint32_t count = 0;
};

// For comparison only (--lmdb-writemap): every environment opened after
// this writes through a writable mapping (MDB_WRITEMAP) instead of pwrite.
void lmdb_use_writemap(bool on);

// Opens (creating) the environment at path in the mode, its map sized
// for records records; false with the message printed on failure.
[[nodiscard]] bool lmdb_open(lmdb_side& l, const std::string& path, run_mode mode,
                             uint32_t records);
void lmdb_close(lmdb_side& l);
void lmdb_remove(lmdb_side& l);
// LMDB's default sync of every commit (true) or none; switching it on
// first flushes what earlier commits left unflushed.
[[nodiscard]] bool lmdb_set_durable(lmdb_side& l, bool on);

[[nodiscard]] bool lmdb_add(lmdb_side& l, const uint8_t* rec);
[[nodiscard]] bool lmdb_find(lmdb_side& l, const uint8_t* key, uint8_t* out);
// Finds the record by key and rewrites it with the level changed, in one
// write transaction; work receives the new contents.
[[nodiscard]] bool lmdb_rewrite(lmdb_side& l, const uint8_t* key, int16_t level, uint8_t* work);
// The ordered scan through user_index: first starts it, next steps; false
// at the end or on an error.
[[nodiscard]] bool lmdb_first(lmdb_side& l, uint8_t* out);
[[nodiscard]] bool lmdb_next(lmdb_side& l, uint8_t* out);
void lmdb_end_scan(lmdb_side& l);
const char* lmdb_message(const lmdb_side& l);

}  // namespace bench
