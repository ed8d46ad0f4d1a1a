// isam/batch.h - scans several records a call: the records first_record,
// next_record, last_record and prev_record would give one by one, read into
// the caller's room for a run of them.
//
// A scan that reads one record a call pays for the index's leaf and the
// record at every call, each under the file's flock in a shared file. A
// batch takes the cursor's steps for up to btree::max_run_steps records
// under one shared hold of the index's flock (btree::step_run), starts the
// records on their way to the cache (where the data file is larger than
// the cache), and then reads them under one shared hold of the data file's
// flock, each checked as a single step checks it (deleted, or no longer
// carrying the key it was found by: 160). The two holds are never held
// together, each lasts a few microseconds, and both end before the call
// returns: nothing is held while the caller looks at the records, and
// nothing waits inside a hold. A call with room for more records than one
// run makes several runs.
//
// The records are those the single calls would give, in the same order,
// and the answer is the one the first single call that fails would give:
// the batch is the single calls made back to back with no other process
// writing between two steps of one run. Changes made between two runs (or
// two calls) are seen as a single step sees them. A data file is scanned
// by position; a record deleted under the scan is passed over.
//
// The current record afterwards is the last one delivered. As with a
// single step, the caller gives a batch through an index the current
// record as it holds it (current: the last record of the previous batch,
// or of a find), whose key in that index is where the batch starts; it may
// lie in the room, which is filled only after its key is taken. A scan of
// a data file goes by position and needs none. The engine keeps no
// reference to the room. A batch writes the room from its first slot on,
// up to the slot after the last record it delivers (a record that failed
// its check, or, by position, one deleted that it passed over): a batch
// that delivers nothing may write over a current record kept in the first
// slot, as a single step that fails writes over its buffer. Under record locks (lock modes 2 and 6) each
// record is locked as the single calls lock it.
#pragma once
#include <cstdint>
#include <span>

namespace isam {

// What a batch delivered: count records, back to back in the caller's room
// (the data file's record length apart), with their positions; and the
// status of the single call that would come next after them, when it
// failed (101 at the end of the scan), else 0 (the room is full). Also left
// in isam_error and isam_error_file.
struct records_read {
    int16_t status = 0;
    int16_t count = 0;
};

// file is an index (its data file's records in key order) or a data file
// (its records by position). records has room for records.size() /
// record_length records and positions for as many; a batch reads at most
// the smaller number (33 when that is none, or when a batch through an
// index is given no current record). first and last start at that end;
// next and prev go on from the data file's current record.
[[nodiscard]] records_read first_records(int16_t file, std::span<uint8_t> records,
                                         std::span<int32_t> positions);
[[nodiscard]] records_read last_records(int16_t file, std::span<uint8_t> records,
                                        std::span<int32_t> positions);
[[nodiscard]] records_read next_records(int16_t file, const uint8_t* current, std::span<uint8_t> records,
                                        std::span<int32_t> positions);
[[nodiscard]] records_read prev_records(int16_t file, const uint8_t* current, std::span<uint8_t> records,
                                        std::span<int32_t> positions);

}  // namespace isam
