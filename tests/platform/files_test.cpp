// The Linux files layer: sharing refusals, region locks across processes
// and descriptors, close-on-exec, transfers, DOS names in any case, and
// DOS text files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/linux.h"
#include "platform/process.h"
#include "platform/text_file.h"

namespace {

using platform::file_access;
using platform::file_share;
// The tests call the Linux functions directly through this reference; only the text file test also
// installs the table as platform::files.
const platform::file_ops& fs = platform::posix::file_service;

// Each call empties the directory, so nothing left by an earlier run can change a result. The path
// depends on the name alone, so tests need different names, and a second call with the same name
// deletes what the first one's files held.
std::string temp_dir(const char* name) {
    std::string dir = std::string(ZINTRA_TEST_TMP) + "/files_" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before a
// test opens the file with its own share mode. An existing file is replaced, and empty bytes still
// leave an empty file behind, which the lock tests use.
void put_file(const std::string& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

struct share_case {
    file_share first, second;
    bool second_opens;
};
// Refusal is expected whenever deny_all meets any mode other than compat, in the order tried. The
// deny_none then deny_write row must open although the first handle has read_write access: the
// share modes decide, not the access.
constexpr share_case share_cases[] = {
    {file_share::deny_all, file_share::deny_all, false},
    {file_share::deny_all, file_share::deny_none, false},
    {file_share::deny_all, file_share::deny_write, false},
    {file_share::deny_none, file_share::deny_all, false},
    {file_share::deny_write, file_share::deny_all, false},
    {file_share::deny_none, file_share::deny_none, true},
    {file_share::deny_none, file_share::deny_write, true},
    {file_share::deny_all, file_share::compat, true},   // compat takes no part
    {file_share::compat, file_share::deny_all, true},
};

TEST(linux_files, sharing_modes_refuse_conflicting_opens) {
    std::string path = temp_dir("share") + "/USERS.DAT";
    put_file(path, "data");
    for (const share_case& c : share_cases) {
        int32_t a = fs.open(path.c_str(), file_access::read_write, c.first);
        ASSERT_GE(a, 0);
        // An exclusive open needs write access.
        int32_t b = fs.open(path.c_str(),
                            c.second == file_share::deny_all ? file_access::read_write
                                                             : file_access::read_only,
                            c.second);
        if (c.second_opens) {
            EXPECT_GE(b, 0) << int(c.first) << " then " << int(c.second);
            if (b >= 0) fs.close(b);
        } else {
            EXPECT_EQ(b, -EACCES) << int(c.first) << " then " << int(c.second);
        }
        // A refused create must not have emptied the file either.
        if (!c.second_opens) {
            EXPECT_EQ(fs.create(path.c_str(), c.second), -EACCES);
        }
        EXPECT_EQ(fs.size(a), 4);
        fs.close(a);
    }
    EXPECT_EQ(fs.open((path + ".none").c_str(), file_access::read_only, file_share::compat), -ENOENT);
}

TEST(linux_files, transfers_at_offsets_and_sizes) {
    std::string path = temp_dir("io") + "/IDX.NDX";
    int32_t h = fs.create(path.c_str(), file_share::deny_all);
    ASSERT_GE(h, 0);
    const uint8_t out[5] = {1, 2, 3, 4, 5};
    // Writing past the end extends the file over the gap: offset 100 plus 5 bytes gives a size of
    // 105.
    EXPECT_EQ(fs.write_at(h, 100, out, 5), 5);
    EXPECT_EQ(fs.size(h), 105);
    uint8_t in[8] = {};
    // Bytes 102 to 104 are all that remain, so 3 of the 8 asked for arrive, starting with the
    // value 3.
    EXPECT_EQ(fs.read_at(h, 102, in, 8), 3);   // short at the end of the file
    EXPECT_EQ(in[0], 3);
    // A read wholly beyond the end counts as 0 bytes and not as an error.
    EXPECT_EQ(fs.read_at(h, 500, in, 8), 0);
    EXPECT_EQ(fs.sync(h), 0);
    EXPECT_EQ(fs.close(h), 0);
    // Nothing is opened between the close and this read, so the handle's number cannot have been
    // given to another file.
    EXPECT_LT(fs.read_at(h, 0, in, 1), 0);   // closed
    EXPECT_FALSE(fs.file_missing(path.c_str()));
    std::string moved = path + ".BAK";
    EXPECT_EQ(fs.rename(path.c_str(), moved.c_str()), 0);
    EXPECT_TRUE(fs.file_missing(path.c_str()));
    EXPECT_EQ(fs.remove(moved.c_str()), 0);
    EXPECT_EQ(fs.remove(moved.c_str()), -ENOENT);
}

// A writer killed while it writes a node across a page boundary, over and
// over: the node is found whole, one write's bytes, never half of one and
// half of the one before. (The file is grown in small writes, so that its
// pages are cached one by one, as an index grows.) Writer and reader hold
// the file's flock around each transfer, as every transfer of a shared
// file does: a reader without it could meet the killed writer's last write
// still under way, half done, however whole it then lands.
TEST(linux_files, a_write_across_a_page_boundary_is_never_cut_in_two_by_a_kill) {
    const std::string path = temp_dir("torn") + "/IDX.NDX";
    const int32_t h = fs.create(path.c_str(), file_share::deny_none);
    ASSERT_GE(h, 0);
    constexpr int32_t node = 384, at = 4096 - 128;
    const std::vector<uint8_t> zero(128, 0);
    for (int32_t p = 0; p < 8192; p += 128) ASSERT_EQ(fs.write_at(h, p, zero.data(), 128), 128);
    int torn = 0;
    constexpr int kills = 60;
    for (int k = 0; k < kills; ++k) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int32_t mine = fs.open(path.c_str(), file_access::read_write, file_share::deny_none);
            uint8_t image[node];
            for (uint8_t v = 1;; v = uint8_t(v % 250 + 1)) {
                std::memset(image, v, sizeof image);
                fs.hold_transfer(mine, true);
                (void)fs.write_at(mine, at, image, node);
                fs.release_transfer(mine);
            }
        }
        ::usleep(useconds_t(1000 + (k * 797) % 4000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        uint8_t found[node];
        fs.hold_transfer(h, false);
        ASSERT_EQ(fs.read_at(h, at, found, node), node);
        fs.release_transfer(h);
        torn += std::count(found, found + node, found[0]) != node;
    }
    EXPECT_EQ(torn, 0) << "of " << kills << " kills";
    EXPECT_EQ(fs.close(h), 0);
}

// Runs body in a forked child and gives its exit status.
template <typename F>
int in_child(F body) {
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes output buffered before the fork a second time. A failed expectation inside body
    // would not reach the parent; body must report through its return value, which has to fit an
    // exit status of 0 to 255.
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 stands for a child that did not exit normally, such as one killed by a signal, so bodies
    // should not return it themselves.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(linux_files, region_locks_are_refused_to_others_and_never_wait) {
    std::string path = temp_dir("locks") + "/DUMMYLOK.DAT";
    put_file(path, "");
    int32_t mine = fs.open(path.c_str(), file_access::read_write, file_share::compat);
    ASSERT_GE(mine, 0);
    // Locks far beyond the end of an empty file, as the lock offsets are.
    ASSERT_EQ(fs.lock(mine, 8388613, 1), 0);

    // Another process is refused at once, and gets the free bytes beside.
    int child = in_child([&] {
        // The child opens the file itself because a descriptor inherited through fork shares the
        // parent's open file description and would not stand for another holder. The return values
        // 1 to 3 tell which step failed.
        int32_t h = fs.open(path.c_str(), file_access::read_write, file_share::compat);
        if (h < 0) return 1;
        if (fs.lock(h, 8388613, 1) != -EAGAIN) return 2;
        if (fs.lock(h, 8388614, 1) != 0) return 3;
        return 0;
    });
    EXPECT_EQ(child, 0);

    // A second descriptor of the same file, in this process, is another
    // holder too; closing it leaves this descriptor's lock in place.
    int32_t other = fs.open(path.c_str(), file_access::read_write, file_share::compat);
    ASSERT_GE(other, 0);
    // Classic POSIX record locks belong to the process: they would grant this lock, and closing
    // any descriptor of the file would drop the first one. This check and the child after the
    // close rule out both effects.
    EXPECT_EQ(fs.lock(other, 8388613, 1), -EAGAIN);
    fs.close(other);
    EXPECT_EQ(in_child([&] {
                  int32_t h = fs.open(path.c_str(), file_access::read_write, file_share::compat);
                  return fs.lock(h, 8388613, 1) == -EAGAIN ? 0 : 1;
              }),
              0);

    EXPECT_EQ(fs.unlock(mine, 8388613, 1), 0);
    EXPECT_EQ(in_child([&] {
                  int32_t h = fs.open(path.c_str(), file_access::read_write, file_share::compat);
                  return fs.lock(h, 8388613, 1) == 0 ? 0 : 1;
              }),
              0);
    fs.close(mine);
}

// The two pipes fix the order: done tells the parent that the child has tried its lock, and go
// tells the child that it may end.
TEST(linux_files, a_lock_held_by_a_child_is_refused_until_it_lets_go) {
    std::string path = temp_dir("child_lock") + "/DUMMYLOK.DAT";
    put_file(path, "");
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        int32_t h = fs.open(path.c_str(), file_access::read_write, file_share::compat);
        // A failed lock is reported as 'n', so the parent's read returns and the test fails
        // instead of waiting.
        char c = fs.lock(h, 33554432, 1) == 0 ? 'y' : 'n';
        if (write(done[1], &c, 1) != 1) _exit(1);
        if (read(go[0], &c, 1) != 1) _exit(1);   // hold it until told
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(done[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    int32_t h = fs.open(path.c_str(), file_access::read_write, file_share::compat);
    EXPECT_EQ(fs.lock(h, 33554432, 1), -EAGAIN);
    EXPECT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    // The wait must come before the next lock. Until the child has really ended its lock may still
    // stand, and since lock never waits, the call could be refused.
    waitpid(pid, &status, 0);
    EXPECT_EQ(fs.lock(h, 33554432, 1), 0);   // gone with its process
    fs.close(h);
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

// Creating with compat lets the second open succeed while the first handle is held. The handles go
// straight to fcntl, so they must be real descriptor numbers.
TEST(linux_files, every_descriptor_is_close_on_exec) {
    std::string path = temp_dir("cloexec") + "/CALLER1";
    int32_t created = fs.create(path.c_str(), file_share::compat);
    int32_t opened = fs.open(path.c_str(), file_access::read_only, file_share::deny_none);
    ASSERT_GE(created, 0);
    ASSERT_GE(opened, 0);
    EXPECT_TRUE(fcntl(created, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(opened, F_GETFD) & FD_CLOEXEC);
    fs.close(created);
    fs.close(opened);
}

TEST(linux_files, created_files_are_shared_with_the_group) {
    std::string path = temp_dir("mode") + "/ZINTRA.DAT";
    // The umask belongs to the whole process, so it is set to a known value and restored before an
    // assertion can leave the test. Mode 0666 without 002 gives the expected 0664.
    mode_t old = umask(002);
    int32_t h = fs.create(path.c_str(), file_share::deny_all);
    umask(old);
    ASSERT_GE(h, 0);
    fs.close(h);
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0664));
}

TEST(dos_path, names_match_in_any_case_and_new_names_keep_their_spelling) {
    std::string dir = temp_dir("names");
    put_file(dir + "/Door.Sys", "x");
    put_file(dir + "/welcome", "x");
    EXPECT_EQ(platform::dos_path(dir, "DOOR.SYS"), dir + "/Door.Sys");
    EXPECT_EQ(platform::dos_path(dir + "/", "WELCOME"), dir + "/welcome");
    EXPECT_EQ(platform::dos_path(dir, "welcome"), dir + "/welcome");
    EXPECT_EQ(platform::dos_path(dir, "CALLER1"), dir + "/CALLER1");   // to be created
    put_file(dir + "/door.sys", "x");                                  // the exact name wins
    EXPECT_EQ(platform::dos_path(dir, "door.sys"), dir + "/door.sys");
    // With no exact match and two candidates, 'D' (0x44) sorts before 'd' (0x64), so the choice
    // does not depend on directory order.
    EXPECT_EQ(platform::dos_path(dir, "DOOR.SYS"), dir + "/Door.Sys");   // first in byte order
    EXPECT_EQ(platform::dos_path("", "ZINTRA.CNF"), "ZINTRA.CNF");
    std::filesystem::create_directories(dir + "/Gfiles");
    put_file(dir + "/Gfiles/Info1", "x");
    EXPECT_EQ(platform::dos_path(dir, "GFILES/INFO1"), dir + "/Gfiles/Info1");
    // Each path component is matched by itself: GFILES becomes the existing Gfiles, while NEW and
    // FILE match nothing and stay as given.
    EXPECT_EQ(platform::dos_path(dir, "GFILES/NEW/FILE"), dir + "/Gfiles/NEW/FILE");
    EXPECT_EQ(platform::dos_path("", dir + "/GFILES/INFO1"), dir + "/Gfiles/Info1");
}

// The environment map_dos_path reads, in place of the process's.
std::map<std::string, std::string> test_env;
const char* test_env_value(const char* name) {
    auto it = test_env.find(name);
    return it == test_env.end() ? nullptr : it->second.c_str();
}

TEST(map_dos_path, drives_come_from_the_environment_and_names_match_in_any_case) {
    const std::string root = temp_dir("drives");
    const std::string bbs = root + "/bbs", home = root + "/home", drive_c = home + "/.dosemu/drive_c";
    std::filesystem::create_directories(bbs + "/Nodes");
    std::filesystem::create_directories(drive_c + "/BBS");
    std::filesystem::create_directories(root + "/bare");
    struct drive_case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
        std::string dos, path, variable;
    };
    const std::vector<drive_case> cases = {
        {"mapped drive, trailing backslash", {{"ZINTRA_DRIVE_C", root}}, "C:\\BBS\\", bbs, "ZINTRA_DRIVE_C"},
        {"lower-case drive and names", {{"ZINTRA_DRIVE_C", root + "/"}}, "c:\\bbs\\nodes\\ONE",
         bbs + "/Nodes/ONE", "ZINTRA_DRIVE_C"},
        {"the drive's root", {{"ZINTRA_DRIVE_E", bbs}}, "E:\\", bbs, "ZINTRA_DRIVE_E"},
        {"drive-relative path from the root", {{"ZINTRA_DRIVE_C", root}}, "C:BBS", bbs, "ZINTRA_DRIVE_C"},
        {"unmapped drive", {{"ZINTRA_DRIVE_C", root}}, "D:\\BBS", "", "ZINTRA_DRIVE_D"},
        {"C: defaults to the emulator's drive", {{"HOME", home}}, "C:\\bbs", drive_c + "/BBS",
         "ZINTRA_DRIVE_C"},
        {"the variable wins over the default", {{"HOME", home}, {"ZINTRA_DRIVE_C", root}}, "C:\\BBS",
         bbs, "ZINTRA_DRIVE_C"},
        {"no default without the emulator's drive", {{"HOME", root + "/bare"}}, "C:\\BBS", "",
         "ZINTRA_DRIVE_C"},
        {"only C: has a default", {{"HOME", home}}, "D:\\BBS", "", "ZINTRA_DRIVE_D"},
        {"a path of this system", {}, bbs + "/Nodes", bbs + "/Nodes", ""},
        {"a path of this system, any case", {}, root + "/BBS/NODES", bbs + "/Nodes", ""},
        {"backslashes without a drive", {}, root + "\\BBS\\nodes", bbs + "/Nodes", ""},
    };
    platform::process_ops ops{};
    ops.env = test_env_value;
    const platform::process_ops* saved = platform::process;
    platform::process = &ops;
    for (const drive_case& c : cases) {
        SCOPED_TRACE(c.what);
        test_env.clear();
        for (const auto& [k, v] : c.env) test_env[k] = v;
        const platform::mapped_path m = platform::map_dos_path(c.dos);
        EXPECT_EQ(m.path, c.path);
        EXPECT_EQ(m.variable, c.variable);
    }
    platform::process = saved;
    EXPECT_TRUE(platform::is_directory(bbs.c_str()));
    EXPECT_FALSE(platform::is_directory((root + "/none").c_str()));
}

TEST(text_file, every_line_end_reads_as_lf_and_ctrl_z_ends_the_file) {
    platform::files = &fs;
    std::string dir = temp_dir("text");
    const char* forms[][2] = {
        {"COM1:\r\n38400\r\nMy BBS  \r\n\r\nlast", "CR LF"},
        {"COM1:\n38400\nMy BBS  \n\nlast", "LF"},
        {"COM1:\r38400\rMy BBS  \r\rlast", "CR"},
        {"COM1:\r\n38400\rMy BBS  \n\r\nlast", "mixed"},
        {"COM1:\r\n38400\r\nMy BBS  \r\n\r\nlast\x1a junk\r\n", "CR LF with Ctrl-Z"},
    };
    for (auto& form : forms) {
        std::string path = dir + "/DOOR.SYS";
        put_file(path, form[0]);
        const platform::text_file file = platform::read_text_file(path.c_str());
        EXPECT_EQ(file.status, 0) << form[1];
        EXPECT_EQ(file.text, "COM1:\n38400\nMy BBS  \n\nlast") << form[1];
    }
    // A CR LF split by the Ctrl-Z is a CR alone.
    put_file(dir + "/DOOR.SYS", "last\r\x1a\n");
    EXPECT_EQ(platform::read_text_file((dir + "/DOOR.SYS").c_str()).text, "last\n");
    EXPECT_EQ(platform::read_text_file((dir + "/MISSING").c_str()).status, -ENOENT);
}

// A text up to the limit is read whole, one byte more is refused rather than
// cut; what stands behind a Ctrl-Z does not count.
TEST(text_file, a_text_over_the_limit_is_refused_whole) {
    platform::files = &fs;
    const std::string path = temp_dir("text_limit") + "/NOCALL.DAT";
    std::string text(size_t(platform::text_file_max_bytes), 'x');
    put_file(path, text);
    EXPECT_EQ(platform::read_text_file(path.c_str()).text.size(), text.size());
    put_file(path, text + "y");
    const platform::text_file over = platform::read_text_file(path.c_str());
    EXPECT_EQ(over.status, -EFBIG);
    EXPECT_EQ(over.text, "");
    put_file(path, "(813)\x1a" + text + "y");
    EXPECT_EQ(platform::read_text_file(path.c_str()).text, "(813)");
}

// The formatted reading the BBS's files share: words and numbers after any
// white space, a number that is not there leaving the position for the next
// read, lines with their line end and at most max characters.
TEST(text_file, words_numbers_and_lines) {
    platform::text_cursor c{"  word\t-12x\n+\n 99999999999999999 rest of line\nlonger line\nlast"};
    EXPECT_EQ(platform::read_word(c), "word");
    int64_t v = 0;
    ASSERT_TRUE(platform::read_number(c, v));
    EXPECT_EQ(v, -12);
    EXPECT_FALSE(platform::read_number(c, v)) << "x is no number";
    EXPECT_EQ(platform::read_word(c), "x");
    EXPECT_FALSE(platform::read_number(c, v)) << "a sign alone is no number";
    EXPECT_EQ(platform::read_word(c), "+");
    ASSERT_TRUE(platform::read_number(c, v));
    EXPECT_GT(v, int64_t(1) << 40) << "held beyond every field, never wrapped";
    std::string_view line;
    ASSERT_TRUE(platform::read_line(c, line));
    EXPECT_EQ(line, " rest of line\n");
    ASSERT_TRUE(platform::read_line(c, line, 6));
    EXPECT_EQ(line, "longer");
    ASSERT_TRUE(platform::read_line(c, line));
    EXPECT_EQ(line, " line\n");
    ASSERT_TRUE(platform::read_line(c, line));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(platform::read_line(c, line));
    EXPECT_EQ(platform::read_word(c), "");
    EXPECT_TRUE(platform::at_end(c));
}

}  // namespace

namespace {

// A file several processes append to is created when missing and never
// truncated when another process created it first.
TEST(linux_files, open_or_create_keeps_what_is_there) {
    std::string path = temp_dir("append") + "/CALLER1";
    int32_t h = fs.open_or_create(path.c_str(), file_share::compat);
    ASSERT_GE(h, 0);
    EXPECT_EQ(fs.size(h), 0);
    const uint8_t rec[] = {'A', 'B', 'C'};
    EXPECT_EQ(fs.write_at(h, 0, rec, 3), 3);
    int32_t second = fs.open_or_create(path.c_str(), file_share::compat);
    ASSERT_GE(second, 0);
    // The 3 bytes written through the first handle show that the second call opened the file
    // without emptying it.
    EXPECT_EQ(fs.size(second), 3);
    fs.close(second);
    fs.close(h);
    // Missing directories are not created; the call fails with ENOENT.
    EXPECT_EQ(fs.open_or_create((temp_dir("append") + "/no/such/dir/CALLER1").c_str(),
                                file_share::compat),
              -ENOENT);
}

}  // namespace

namespace {

// Runs body in a forked child that is killed after a few seconds: an open
// that waits for ever fails the test instead of hanging it.
template <typename F>
int in_child_promptly(F body) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A FIFO, a directory, a device and a socket where a file is expected: every
// way of opening fails at once (no writer ever comes to the FIFO), nothing
// is created or changed, and the kind is named for messages. A symbolic
// link to a regular file is a file.
TEST(linux_files, only_regular_files_are_opened) {
    platform::files = &fs;
    const std::string dir = temp_dir("odd");
    const std::string fifo = dir + "/ZONE.DAT", sub = dir + "/DOOR.SYS", dev = dir + "/TRUXDOS.DAT",
                      sock = dir + "/ZINTRA.CNF", link = dir + "/welcome";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(sub);
    std::filesystem::create_symlink("/dev/null", dev);
    // Bound by its name in the directory: a socket's path is short.
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "ZINTRA.CNF");
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    const int bound = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::filesystem::current_path(cwd);
    ASSERT_EQ(bound, 0);
    put_file(dir + "/art", "shown");
    std::filesystem::create_symlink(dir + "/art", link);

    struct odd_case {
        const std::string& path;
        const char* kind;
    };
    const odd_case cases[] = {
        {fifo, "a FIFO"}, {sub, "a directory"}, {dev, "a device"}, {sock, "a socket"}};
    for (const odd_case& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_NE(platform::not_a_file(c.path.c_str()), nullptr);
        EXPECT_STREQ(platform::not_a_file(c.path.c_str()), c.kind);
        EXPECT_EQ(in_child_promptly([&] {
                      const char* p = c.path.c_str();
                      if (fs.open(p, file_access::read_only, file_share::compat) != -ENXIO) return 1;
                      if (fs.open(p, file_access::read_write, file_share::deny_none) != -ENXIO) return 2;
                      if (fs.open(p, file_access::read_write, file_share::deny_all) != -ENXIO) return 3;
                      if (fs.create(p, file_share::compat) != -ENXIO) return 4;
                      if (fs.open_or_create(p, file_share::compat) != -ENXIO) return 5;
                      if (platform::read_text_file(p).status != -ENXIO) return 6;
                      return 0;
                  }),
                  0);
        EXPECT_STREQ(platform::not_a_file(c.path.c_str()), c.kind) << "it was replaced";
    }
    close(s);

    EXPECT_EQ(platform::not_a_file(link.c_str()), nullptr);
    EXPECT_EQ(platform::not_a_file((dir + "/MISSING").c_str()), nullptr);
    EXPECT_EQ(platform::read_text_file(link.c_str()).text, "shown");
    // Opened without waiting, then waiting again: a transfer of a regular
    // file is never cut short by O_NONBLOCK.
    const int32_t h = fs.open(link.c_str(), file_access::read_write, file_share::deny_none);
    ASSERT_GE(h, 0);
    EXPECT_EQ(fcntl(h, F_GETFL) & O_NONBLOCK, 0);
    fs.close(h);
}

// The sharing modes hold across processes, and they are kept with a lock
// on a byte far beyond anything the DOS side reads, writes or probes: a
// process doing what a DOS emulator does around each transfer (a blocking
// flock, a probe of the bytes for locks) is never held up by an open file.
TEST(linux_files, sharing_across_processes_leaves_transfers_of_others_alone) {
    const std::string dir = temp_dir("share_peer");
    const std::string shared = dir + "/USERS.DAT", alone = dir + "/USERS.IDX";
    put_file(shared, "users");
    put_file(alone, "index");
    const int32_t s = fs.open(shared.c_str(), file_access::read_write, file_share::deny_none);
    const int32_t x = fs.open(alone.c_str(), file_access::read_write, file_share::deny_all);
    ASSERT_GE(s, 0);
    ASSERT_GE(x, 0);
    EXPECT_EQ(in_child_promptly([&] {
                  // Exclusive refused beside a shared open, any open beside an exclusive one.
                  if (fs.open(shared.c_str(), file_access::read_write, file_share::deny_all) != -EACCES) return 1;
                  if (fs.open(alone.c_str(), file_access::read_only, file_share::deny_write) != -EACCES) return 2;
                  if (fs.open(alone.c_str(), file_access::read_write, file_share::deny_none) != -EACCES) return 3;
                  const int32_t again = fs.open(shared.c_str(), file_access::read_write, file_share::deny_none);
                  if (again < 0) return 4;
                  fs.close(again);
                  for (const std::string* p : {&shared, &alone}) {
                      const int fd = ::open(p->c_str(), O_RDWR | O_CLOEXEC);
                      if (fd < 0) return 5;
                      // LOCK_NB: a flock held by the owner would fail this at once.
                      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return 6;
                      struct flock probe {};
                      probe.l_type = F_WRLCK;
                      probe.l_whence = SEEK_SET;
                      probe.l_start = 0;
                      probe.l_len = off_t(1) << 32;
                      if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK) return 7;
                      ::close(fd);
                  }
                  return 0;
              }),
              0);
    fs.close(s);
    fs.close(x);
    EXPECT_EQ(in_child_promptly([&] {
                  const int32_t h = fs.open(alone.c_str(), file_access::read_write, file_share::deny_all);
                  return h >= 0 ? 0 : 1;
              }),
              0)
        << "closing gives the file back";
}

// --- reads through mappings -----------------------------------------------

// A mapping shows what is written through the handle at once, grows over
// what the file gained, and a copy out of pages the file lost (cut short
// after the mapping was made) fails and the process goes on: again and
// again, and a copy of what is still there goes on succeeding.
TEST(linux_files, mapped_copies_see_writes_and_fail_where_the_file_was_cut_short) {
    const std::string path = temp_dir("map") + "/IDX.NDX";
    const int32_t h = fs.create(path.c_str(), file_share::deny_none);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> page(4096, 0xA5);
    for (int p = 0; p < 3; ++p) ASSERT_EQ(fs.write_at(h, p * 4096, page.data(), 4096), 4096);
    const uint8_t* m = fs.map(h, nullptr, 0, 3 * 4096);
    ASSERT_NE(m, nullptr);
    uint8_t in[8] = {};
    const uint8_t now[3] = {1, 2, 3};
    ASSERT_EQ(fs.write_at(h, 8190, now, 3), 3);
    ASSERT_TRUE(fs.copy_mapped(in, m + 8189, 5));
    EXPECT_EQ(std::vector<uint8_t>(in, in + 5), (std::vector<uint8_t>{0xA5, 1, 2, 3, 0xA5}));
    // Grown: the mapping (which may move) reaches the new bytes.
    ASSERT_EQ(fs.write_at(h, 5 * 4096, now, 3), 3);
    m = fs.map(h, m, 3 * 4096, 5 * 4096 + 3);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(fs.copy_mapped(in, m + 5 * 4096, 3));
    EXPECT_EQ(in[2], 3);
    // Cut short by someone else: the lost pages fail their copies.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096 + 10), 0);
    ::close(fd);
    for (int round = 0; round < 3; ++round) {
        EXPECT_FALSE(fs.copy_mapped(in, m + 2 * 4096, 8)) << round;
        EXPECT_FALSE(fs.copy_mapped(in, m + 4096 + 4000, 200)) << "across into a lost page, " << round;
        EXPECT_TRUE(fs.copy_mapped(in, m + 4090, 8)) << round;
        EXPECT_EQ(in[0], 0xA5);
    }
    fs.unmap(m, 5 * 4096 + 3);
    EXPECT_EQ(fs.close(h), 0);
}

// A bus error that no copy makes takes its course as before: the process
// ends (under a sanitizer, with its report), whether or not mappings were
// made before.
TEST(linux_files, a_bus_error_outside_a_copy_still_ends_the_process) {
    const std::string path = temp_dir("bus") + "/DATA.DAT";
    put_file(path, std::string(3 * 4096, 'x'));
    for (const bool guarded : {false, true}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const struct rlimit no_core {};   // the fault is expected: no core file
            ::setrlimit(RLIMIT_CORE, &no_core);
            const int32_t h = fs.open(path.c_str(), file_access::read_only, file_share::deny_none);
            if (guarded && fs.map(h, nullptr, 0, 4096) == nullptr) ::_exit(3);
            auto* raw = static_cast<volatile uint8_t*>(
                ::mmap(nullptr, 3 * 4096, PROT_READ, MAP_SHARED, h, 0));
            if (raw == MAP_FAILED || ::truncate(path.c_str(), 10) != 0) ::_exit(4);
            const uint8_t byte = raw[2 * 4096];
            ::_exit(byte == 0 ? 5 : 6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        put_file(path, std::string(3 * 4096, 'x'));
#if defined(__SANITIZE_ADDRESS__)
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 1))
            << "mapped first: " << guarded << ", status " << status;
#else
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS)
            << "mapped first: " << guarded << ", status " << status;
#endif
    }
}

// The mapping keeps nothing of the handle: once it is closed the file
// opens with deny_all again (its sharing lock is gone), and the mapping
// still reads the file.
TEST(linux_files, a_mapping_outlives_its_handle_without_its_sharing_lock) {
    const std::string path = temp_dir("maplock") + "/DATA.DAT";
    put_file(path, "0123456789");
    const int32_t h = fs.open(path.c_str(), file_access::read_write, file_share::deny_all);
    ASSERT_GE(h, 0);
    const uint8_t* m = fs.map(h, nullptr, 0, 10);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(fs.close(h), 0);
    const int32_t again = fs.open(path.c_str(), file_access::read_write, file_share::deny_all);
    ASSERT_GE(again, 0);
    const uint8_t seven = '7';
    ASSERT_EQ(fs.write_at(again, 3, &seven, 1), 1);
    uint8_t in[4] = {};
    ASSERT_TRUE(fs.copy_mapped(in, m + 2, 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in), 3), "274");
    fs.unmap(m, 10);
    fs.close(again);
}

TEST(linux_files, no_mapping_is_made_when_it_is_switched_off) {
    const std::string path = temp_dir("nomap") + "/DATA.DAT";
    put_file(path, "0123456789");
    const int32_t h = fs.open(path.c_str(), file_access::read_only, file_share::deny_none);
    ASSERT_GE(h, 0);
    ::setenv("ZINTRA_NO_MAP", "1", 1);
    EXPECT_EQ(fs.map(h, nullptr, 0, 10), nullptr);
    ::setenv("ZINTRA_NO_MAP", "0", 1);
    const uint8_t* m = fs.map(h, nullptr, 0, 10);
    EXPECT_NE(m, nullptr);
    ::unsetenv("ZINTRA_NO_MAP");
    fs.unmap(m, 10);
    fs.close(h);
}

}  // namespace
