// tests/door/version_test.cpp - the real zintra executable asked for its
// version and its usage: what it prints, its exit status, and that neither
// starts the door (nothing is read or written in the directory it runs in).
// Any other first argument is still the configuration path.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/door/door_fixture.h"

namespace {

struct run_result {
    std::string output;   // standard output and standard error together
    int status = -1;      // exit status, -1 when it did not exit normally
};

// Runs zintra with one argument in dir, standard input from /dev/null (so
// that it never finds a terminal of its own), and collects what it writes.
run_result run_zintra(const std::filesystem::path& dir, const char* arg) {
    run_result r;
    int out[2];
    if (pipe(out) != 0) return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[1]);
        if (!freopen("/dev/null", "r", stdin)) _exit(120);
        if (chdir(dir.c_str()) != 0) _exit(121);
        execl(ZINTRA_BINARY, "zintra", arg, static_cast<char*>(nullptr));
        _exit(122);
    }
    close(out[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

bool dir_empty(const std::filesystem::path& dir) {
    return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

TEST(zintra_options, version_prints_the_banner_lines_and_starts_nothing) {
    std::filesystem::path dir = door_test::scratch_dir();
    // A configuration that would start a run, were it read.
    door_test::write_file(dir / "ZINTRA.CNF", door_test::zintra_cnf("Test BBS", "813 50 40 10 20 ATDT 1 5 0 3 0"));

    run_result r = run_zintra(dir, "--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "Zintra Door v1.2\nCompile Date - 08/19/90\n");
    // No caller log, no list files, no ISAM files: the door never ran.
    std::filesystem::remove(dir / "ZINTRA.CNF");
    EXPECT_TRUE(dir_empty(dir));
}

TEST(zintra_options, help_shows_usage_and_starts_nothing) {
    std::filesystem::path dir = door_test::scratch_dir();
    run_result r = run_zintra(dir, "--help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output.rfind("Usage: zintra [CONFIG]\n", 0), 0u) << r.output;
    for (const char* item : {"--version", "ZINTRA.CNF", "ZINTRA_COM1", "ZINTRA_DRIVE_C", "157"})
        EXPECT_NE(r.output.find(item), std::string::npos) << item;
    EXPECT_EQ(r.output.back(), '\n');
    EXPECT_TRUE(dir_empty(dir));
}

TEST(zintra_options, any_other_first_argument_is_the_configuration_path) {
    std::filesystem::path dir = door_test::scratch_dir();
    for (const char* arg : {"--versions", "-h", "--HELP"}) {
        run_result r = run_zintra(dir, arg);
        EXPECT_EQ(r.status, 1) << arg;
        EXPECT_EQ(r.output, std::string("\n\nCould Not Read ") + arg + "\n") << arg;
    }
}

}  // namespace
