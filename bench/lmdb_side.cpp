// bench/lmdb_side.cpp - the LMDB counterpart of each timed operation.
#include "bench/lmdb_side.h"

#include <lmdb.h>

#include <cstdio>
#include <cstring>

#include "bench/workload.h"

namespace bench {

namespace {

// Runs each benchmark operation against LMDB and reports success as a bool, with the LMDB code
// kept in last_error. Opening builds the environment, both databases, one reusable read
// transaction and one cursor, so it must succeed before any other operation. Adds and rewrites
// change the record and its level entry in one write transaction, so the two indexes move together
// or not at all. Finds and scans share the single reader, with the reading flag telling whether it
// currently holds a snapshot.
constexpr int16_t level_key_bytes = 2 + name_bytes;

// Room for the records and both indexes with pages to spare for the
// copies a commit writes before it frees the old ones; the map is address
// space only, the file grows as pages are used.
constexpr size_t map_bytes_per_record = 8192;
// For 10,000 records the map is 67,108,864 + 81,920,000 = 149,028,864 bytes.
constexpr size_t map_base_bytes = size_t(64) << 20;

// Read only in lmdb_open, so a change has no effect on an environment already open.
bool writemap = false;

// Always returns false, so callers can write "return fail(...)" or "rc == 0 || fail(...)".
bool fail(lmdb_side& l, const char* what, int rc) {
    l.last_error = rc;
    std::fprintf(stderr, "lmdb: %s: %s\n", what, mdb_strerror(rc));
    return false;
}

// Borrows the bytes, so they must outlive the call that uses the value. The cast is there because
// MDB_val has no const form; LMDB only reads keys and data passed to a plain put.
MDB_val value_of(const uint8_t* p, size_t n) {
    return MDB_val{n, const_cast<uint8_t*>(p)};
}

// level_index's key: the level so that higher levels sort first, then the
// surname.
void make_level_key(const uint8_t* rec, int16_t level, uint8_t* out) {
    // Level 5 gives 0x7FFA and level 10 gives 0x7FF5, so 10 sorts first under LMDB's bytewise
    // order. Negative levels follow zero: -1 gives 0x8000. No int16_t level wraps.
    const uint16_t order = uint16_t(0x7FFF - level);
    out[0] = uint8_t(order >> 8);
    out[1] = uint8_t(order);
    std::memcpy(out + 2, rec + surname_offset, size_t(name_bytes));
}

void make_key(const uint8_t* rec, uint8_t* key) {
    std::memcpy(key, rec + surname_offset, size_t(name_bytes));
    std::memcpy(key + name_bytes, rec + first_offset, size_t(name_bytes));
}

// Must run while the transaction that produced v is open, since v points into the map. A wrong
// size is recorded but not printed.
bool copy_out(lmdb_side& l, const MDB_val& v, uint8_t* out) {
    if (v.mv_size != size_t(record_bytes)) {
        l.last_error = MDB_CORRUPTED;
        return false;
    }
    std::memcpy(out, v.mv_data, size_t(record_bytes));
    return true;
}

// Renewing needs a reset handle, so a read still open is ended first. A find during a scan
// therefore ends that scan.
bool begin_read(lmdb_side& l) {
    if (l.reading) {
        mdb_txn_reset(l.reader);
        l.reading = false;
    }
    const int rc = mdb_txn_renew(l.reader);
    if (rc != 0) return fail(l, "read transaction", rc);
    l.reading = true;
    return true;
}

void end_read(lmdb_side& l) {
    if (!l.reading) return;
    mdb_txn_reset(l.reader);
    l.reading = false;
}

}  // namespace

void lmdb_use_writemap(bool on) { writemap = on; }

bool lmdb_open(lmdb_side& l, const std::string& path, run_mode mode, uint32_t records) {
    l.path = path;
    int rc = mdb_env_create(&l.env);
    if (rc != 0) return fail(l, "create", rc);
    (void)mdb_env_set_mapsize(l.env, map_base_bytes + size_t(records) * map_bytes_per_record);
    (void)mdb_env_set_maxdbs(l.env, 2);
    // Durable groups are filled without flushing; the timed writes switch
    // the sync on (lmdb_set_durable).
    unsigned int flags = MDB_NOSUBDIR | MDB_NOSYNC;
    if (mode == run_mode::exclusive) flags |= MDB_NOLOCK;
    if (writemap) flags |= MDB_WRITEMAP;
    rc = mdb_env_open(l.env, path.c_str(), flags, 0644);
    if (rc != 0) return fail(l, path.c_str(), rc);

    // The handles become usable by later transactions only once this one commits.
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(l.env, nullptr, 0, &txn);
    if (rc != 0) return fail(l, "begin", rc);
    rc = mdb_dbi_open(txn, "user_index", MDB_CREATE, &l.user_index);
    if (rc == 0)
        rc = mdb_dbi_open(txn, "level_index", MDB_CREATE | MDB_DUPSORT | MDB_DUPFIXED,
                          &l.level_index);
    if (rc != 0) {
        mdb_txn_abort(txn);
        return fail(l, "open the databases", rc);
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) return fail(l, "commit", rc);

    rc = mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &l.reader);
    if (rc != 0) return fail(l, "read transaction", rc);
    rc = mdb_cursor_open(l.reader, l.user_index, &l.scan);
    // Done even if the cursor failed to open: it drops the snapshot but keeps the handle for
    // begin_read to renew.
    mdb_txn_reset(l.reader);
    if (rc != 0) return fail(l, "cursor", rc);
    return true;
}

// Copes with a partly opened side and with repeated calls, because each handle is checked and then
// nulled. The environment goes last, as the cursor and reader depend on it.
void lmdb_close(lmdb_side& l) {
    if (l.scan != nullptr) mdb_cursor_close(l.scan);
    l.scan = nullptr;
    if (l.reader != nullptr) mdb_txn_abort(l.reader);
    l.reader = nullptr;
    l.reading = false;
    if (l.env != nullptr) mdb_env_close(l.env);
    l.env = nullptr;
}

void lmdb_remove(lmdb_side& l) {
    lmdb_close(l);
    for (const char* suffix : {"", "-lock"}) std::remove((l.path + suffix).c_str());
    // The count is also the number of the next record to add, so an emptied store restarts at 0.
    l.count = 0;
}

bool lmdb_set_durable(lmdb_side& l, bool on) {
    int rc = mdb_env_set_flags(l.env, MDB_NOSYNC, on ? 0 : 1);
    // The flag affects later commits only, so earlier unflushed ones are forced out here.
    if (rc == 0 && on) rc = mdb_env_sync(l.env, 1);
    return rc == 0 || fail(l, "sync setting", rc);
}

bool lmdb_add(lmdb_side& l, const uint8_t* rec) {
    uint8_t key[user_key_bytes];
    uint8_t level_key[level_key_bytes];
    make_key(rec, key);
    make_level_key(rec, record_level(rec), level_key);
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(l.env, nullptr, 0, &txn);
    if (rc != 0) return fail(l, "begin", rc);
    MDB_val k = value_of(key, sizeof key), v = value_of(rec, size_t(record_bytes));
    // An existing user key yields MDB_KEYEXIST, and the abort below leaves both databases as they
    // were.
    rc = mdb_put(txn, l.user_index, &k, &v, MDB_NOOVERWRITE);
    if (rc == 0) {
        MDB_val lk = value_of(level_key, sizeof level_key), lv = value_of(key, sizeof key);
        rc = mdb_put(txn, l.level_index, &lk, &lv, 0);
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return fail(l, "add", rc);
    }
    // Commit frees the transaction even when it fails, so no abort may follow.
    rc = mdb_txn_commit(txn);
    return rc == 0 || fail(l, "commit", rc);
}

bool lmdb_find(lmdb_side& l, const uint8_t* key, uint8_t* out) {
    if (!begin_read(l)) return false;
    MDB_val k = value_of(key, size_t(user_key_bytes)), v{};
    const int rc = mdb_get(l.reader, l.user_index, &k, &v);
    // The copy has to precede end_read, after which the mapped bytes may be reused.
    const bool ok = rc == 0 && copy_out(l, v, out);
    end_read(l);
    if (rc != 0) l.last_error = rc;
    return ok;
}

bool lmdb_rewrite(lmdb_side& l, const uint8_t* key, int16_t level, uint8_t* work) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(l.env, nullptr, 0, &txn);
    if (rc != 0) return fail(l, "begin", rc);
    MDB_val k = value_of(key, size_t(user_key_bytes)), v{};
    rc = mdb_get(txn, l.user_index, &k, &v);
    if (rc == 0 && !copy_out(l, v, work)) rc = l.last_error;
    if (rc == 0) {
        uint8_t old_level_key[level_key_bytes], new_level_key[level_key_bytes];
        // Built before set_record_level overwrites the old level in work, as that is the only copy
        // of it here.
        make_level_key(work, record_level(work), old_level_key);
        set_record_level(work, level);
        make_level_key(work, level, new_level_key);
        MDB_val nv = value_of(work, size_t(record_bytes));
        rc = mdb_put(txn, l.user_index, &k, &nv, 0);
        MDB_val ref = value_of(key, size_t(user_key_bytes));
        // With an unchanged level both keys match and the index entry is left alone.
        if (rc == 0 && std::memcmp(old_level_key, new_level_key, sizeof old_level_key) != 0) {
            // The entry must be there: a level index out of step with the
            // records is a fault of this side, not a miss.
            MDB_val old_entry = value_of(old_level_key, sizeof old_level_key);
            // Passing ref removes just this user's duplicate, not others sharing the level and
            // surname. If it is absent, MDB_NOTFOUND aborts the record's update too.
            rc = mdb_del(txn, l.level_index, &old_entry, &ref);
            MDB_val nk = value_of(new_level_key, sizeof new_level_key);
            if (rc == 0) rc = mdb_put(txn, l.level_index, &nk, &ref, 0);
        }
    }
    if (rc != 0) {
        mdb_txn_abort(txn);
        return fail(l, "rewrite", rc);
    }
    rc = mdb_txn_commit(txn);
    return rc == 0 || fail(l, "commit", rc);
}

bool lmdb_first(lmdb_side& l, uint8_t* out) {
    if (!begin_read(l)) return false;
    // The cursor outlives each read transaction and must be bound to the renewed one before use.
    int rc = mdb_cursor_renew(l.reader, l.scan);
    MDB_val k{}, v{};
    if (rc == 0) rc = mdb_cursor_get(l.scan, &k, &v, MDB_FIRST);
    // An empty database gives MDB_NOTFOUND here. The read stays open until lmdb_end_scan or the
    // next begin_read.
    if (rc != 0) {
        l.last_error = rc;
        return false;
    }
    return copy_out(l, v, out);
}

bool lmdb_next(lmdb_side& l, uint8_t* out) {
    // Without an open read the cursor has no valid snapshot; last_error is left unchanged.
    if (!l.reading) return false;
    MDB_val k{}, v{};
    const int rc = mdb_cursor_get(l.scan, &k, &v, MDB_NEXT);
    if (rc != 0) {
        l.last_error = rc;
        return false;
    }
    return copy_out(l, v, out);
}

void lmdb_end_scan(lmdb_side& l) { end_read(l); }

// Successful calls do not clear last_error, so the text describes the latest recorded failure,
// which may be a scan's ordinary end.
const char* lmdb_message(const lmdb_side& l) {
    return l.last_error != 0 ? mdb_strerror(l.last_error) : "lmdb: failed";
}

}  // namespace bench
