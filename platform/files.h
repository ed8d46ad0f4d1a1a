// platform/files.h - files as the door and the engine use them: opened with
// DOS-style sharing, read and written at offsets, locked a byte range at a
// time, flushed to disk. Handles are small non-negative integers; failures
// are negative errno values.
//
// Only regular files are opened. A FIFO, a device, a directory or a socket
// where a file is expected fails the open (or create) with -ENXIO at once:
// nothing ever waits in an open for a writer or a device to appear.
//
// Sharing on Linux: a DOS sharing mode is emulated with an open-file-
// description lock on one reserved byte of the file, far beyond any data
// (2^40), taken without waiting at open and held until close. deny_all
// takes a write lock (so it needs read_write access; read_only with
// deny_all fails with -EINVAL), deny_none and deny_write a read lock; a
// refused lock fails the open with -EACCES. compat places no lock (the
// engine's lock file, text files). No flock is held for longer than one
// transfer: a DOS program run under an emulator takes a blocking flock
// around each of its reads and writes, so a flock held here would freeze
// it, and the reserved byte lies where none of its transfers or probes
// reach.
//
// Transfers that must not interleave with another process's (a node of a
// shared index straddles a page boundary, and the system copies a transfer
// page by page) hold the file's flock for the one transfer, as that
// emulator does around each of its own: shared for a read, exclusive for a
// write.
//
// Region locks are open-file-description locks (F_OFD_SETLK): they belong
// to the handle, not to the process, so closing another handle of the same
// file never drops them. They never wait: a held range fails with -EAGAIN.
//
// Every descriptor is opened close-on-exec. Files are created 0666 less
// the umask, so that BBS nodes running as other users of one group share
// them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class file_access : uint8_t { read_only, read_write };
enum class file_share : uint8_t { compat, deny_none, deny_write, deny_all };

struct file_ops {
    int32_t (*open)(const char* path, file_access access, file_share share);
    // Creates or truncates the file, read-write.
    int32_t (*create)(const char* path, file_share share);
    int32_t (*close)(int32_t handle);
    // Transfers up to len bytes at pos; the count transferred, or -errno.
    int32_t (*read_at)(int32_t handle, int64_t pos, uint8_t* buf, int32_t len);
    int32_t (*write_at)(int32_t handle, int64_t pos, const uint8_t* buf, int32_t len);
    int64_t (*size)(int32_t handle);      // -errno on failure
    // One write-lock on [offset, offset + len), never waiting: 0 or -errno
    // (-EAGAIN while another handle holds any byte of it).
    int32_t (*lock)(int32_t handle, int64_t offset, int64_t len);
    int32_t (*unlock)(int32_t handle, int64_t offset, int64_t len);
    // Makes what was written through the handle durable (fdatasync).
    int32_t (*sync)(int32_t handle);
    // The short pause between two attempts at a held lock (well under a
    // millisecond; it sleeps).
    void (*lock_pause)();
    // True when the path names no file.
    bool (*file_missing)(const char* path);
    int32_t (*remove)(const char* path);
    int32_t (*rename)(const char* from, const char* to);
    // Makes count handles durable at once: the syncs overlap (on Linux,
    // helper threads take some of them), each handle is synced exactly
    // once, and every one is attempted even when another fails. 0, or the
    // failure of the first handle (in the order given) whose sync failed.
    // Each sync goes through the installed service's sync, so a layer
    // installed over this one sees them one by one. A record without it
    // (nullptr) is served by syncing one handle after the other.
    int32_t (*sync_many)(const int32_t* handles, int32_t count);
    // Opens the file read-write, creating it empty when it does not exist,
    // and never truncating it: for files several processes append to (the
    // caller log), where two that find the file missing at the same moment
    // must not wipe each other's first record.
    int32_t (*open_or_create)(const char* path, file_share share);
    // Creates the file read-write only when no file of that name exists:
    // -EEXIST when one does, whoever made it. Of several processes creating
    // the same name at once exactly one succeeds. A record without it
    // (nullptr) is served by create.
    int32_t (*create_new)(const char* path, file_share share);

    // Reads through a read-only shared mapping of an open file. On Linux a
    // MAP_SHARED mapping shows every process's writes at once (there is one
    // page cache), so a copy out of it is as fresh as a read_at and costs
    // no system call. A record without these (nullptr) has its files read
    // by read_at alone; so does one whose map fails.
    //
    // Maps the first length bytes (length > 0) of the open file read-only
    // and shared, in place of the mapping old of old_length bytes made of
    // the same file (nullptr and 0 for none), which may move. The start of
    // the new mapping, or nullptr when none is made (the old one is given
    // up then as well). The mapping holds nothing of the handle (its
    // sharing lock included) and stays valid after the handle is closed,
    // until unmap. On Linux the environment variable ZINTRA_NO_MAP=1
    // makes every map fail.
    const uint8_t* (*map)(int32_t handle, const uint8_t* old, int64_t old_length, int64_t length);
    void (*unmap)(const uint8_t* base, int64_t length);
    // Copies len bytes out of a mapping. False when the pages are no longer
    // there (the file was cut short after it was mapped, on Linux a SIGBUS
    // caught for the copy alone); the process goes on, and the mapping
    // should not be read again.
    bool (*copy_mapped)(uint8_t* to, const uint8_t* from, int32_t len);
    // Takes the whole file's flock for one transfer, waiting (asleep) while
    // another handle holds it the other way: exclusive for a write, shared
    // for a read; and gives it back. 0 or -errno. A record without them
    // (nullptr) transfers unheld.
    int32_t (*hold_transfer)(int32_t handle, bool exclusive);
    int32_t (*release_transfer)(int32_t handle);
    // Renames only when no file has the new name: -EEXIST when one does,
    // whoever made it, so that of several processes moving a file into the
    // same place exactly one succeeds and nothing is replaced. A record
    // without it (nullptr) is served by a look and rename.
    int32_t (*rename_new)(const char* from, const char* to);
};

extern const file_ops* files;

// Joins a directory and a DOS file name with "/". When that exact name does
// not exist but an entry of the directory matches it ignoring case, the
// entry's own name is used, as DOS names match in any case. An empty dir
// means the current directory. A name of several components ("GFILES/INFO")
// is matched component by component; from the first that exists in no
// spelling on, the rest is kept as given, so a file the door creates gets
// the name as spelt.
std::string dos_path(std::string_view dir, std::string_view name);
// The names of every entry of dir (empty: the current directory) but "."
// and "..", in byte order; none when it cannot be read.
std::vector<std::string> entries_of(std::string_view dir);

// A directory or file as a DOS program names it ("C:\BBS\", "NODES\ONE"),
// on this system. A drive letter stands for the directory in the
// environment variable ZINTRA_DRIVE_<letter> (ZINTRA_DRIVE_C=/srv/bbs);
// C: without one is ~/.dosemu/drive_c when that directory exists. "\"
// separates like "/", and every component is then matched in any case as
// dos_path does. A path without a drive is taken as a path of this system.
struct mapped_path {
    std::string path;       // on this system; empty when the drive has no mapping
    std::string variable;   // the variable for its drive ("ZINTRA_DRIVE_C"); empty without a drive
};
mapped_path map_dos_path(std::string_view dos);

// The file a path names, symbolic links followed: a change that replaces
// the file goes there, and the link stays. The path as given when it names
// no link (or a link that leads nowhere).
std::string link_target(const std::string& path);

// True when the path names a directory (or a link to one).
bool is_directory(const char* path);

// In words for a message, what path names when it is there but is no
// regular file: "a FIFO", "a directory", "a device", "a socket"; nullptr for
// a regular file or a name that is not there.
const char* not_a_file(const char* path);

// Every name in dir that is name in some spelling of its letters' case,
// in byte order: more than one is two files that a DOS program sees as one.
std::vector<std::string> spellings(const std::string& dir, std::string_view name);

// Where path leads when it is a symbolic link to nothing; empty otherwise.
std::string dangling_link(const std::string& path);

// The other processes that have any of the files open, or hold a lock on
// one, as the system's tables show them (processes of other users whose
// tables this one may not read are not seen), by PID.
struct file_holder {
    int32_t pid = 0;
    std::string program;  // its command name
};
std::vector<file_holder> file_holders(const std::vector<std::string>& paths);

// What this user may do with a path, for the set-up check's findings. It
// opens nothing and changes nothing.
struct path_access {
    bool exists = false;
    bool directory = false;
    bool regular = false;
    bool char_device = false;
    bool readable = false;  // by this user, as the system decides it
    bool writable = false;
    std::string group;          // the owning group's name (its number when it has none)
    bool group_can_rw = false;  // its group may read and write it
    bool in_group = false;      // this user is in that group
};
path_access access_of(const char* path);

}  // namespace platform
