// tests/door/version_test.cpp - the real zintra executable asked for its
// version and its usage: what it prints, its exit status, and that neither
// starts the door (nothing is read or written in the directory it runs in).
// Any other first argument is still the configuration path.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>

#include "tests/door/door_fixture.h"

namespace {

using run_result = door_test::zintra_run;

run_result run_zintra(const std::filesystem::path& dir, const char* arg) {
    return door_test::run_zintra(dir, {arg});
}

bool dir_empty(const std::filesystem::path& dir) {
    return std::filesystem::directory_iterator(dir) == std::filesystem::directory_iterator();
}

TEST(zintra_options, version_prints_the_banner_lines_and_starts_nothing) {
    std::filesystem::path dir = door_test::scratch_dir();
    // A configuration that would start a run, were it read.
    door_test::write_file(dir / "ZINTRA.CNF",
                          door_test::zintra_cnf("Test BBS", "813 50 40 10 20 ATDT 1 5 0 3 0"));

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
    for (const char* item : {"--version", "ZINTRA.CNF", "ZINTRA_COM1", "ZINTRA_DRIVE_C", "ZINTRA_SHELL", "157"})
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
