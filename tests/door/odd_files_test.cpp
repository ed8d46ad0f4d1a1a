// tests/door/odd_files_test.cpp - the real door and isamcheck on a BBS
// directory in which one file has been replaced by something that is not a
// file: a FIFO (which no one ever writes), a directory, a device. Each run
// ends by itself, promptly, the way a file that cannot be opened ends it,
// and the messages that name a file say what stands in its place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/door/pty_program.h"

namespace {

namespace fs = std::filesystem;

enum class odd_kind { fifo, directory, device };

struct odd_case {
    const char* what;
    const char* file;          // the file replaced
    odd_kind kind;
    bool isamcheck;            // run isamcheck DIR instead of the door
    bool repair;               // isamcheck --repair DIR
    size_t verification_steps; // prompts of the demo verification answered
    int status;                // exit status
    std::vector<const char*> seen;
    std::vector<const char*> not_seen;
};

const size_t whole = door_test::demo_verification().size();

const odd_case odd_cases[] = {
    {"display file", "welcome", odd_kind::fifo, false, false, whole, 0,
     {"Congratulations: you are verified.", "Returning to Demo BBS."},
     {"to confirm it."}},
    {"zone list", "ZONE.DAT", odd_kind::fifo, false, false, whole, 0,
     {"Congratulations: you are verified.", "Returning to Demo BBS."},
     {}},
    {"configuration", "ZINTRA.CNF", odd_kind::fifo, false, false, 0, 1,
     {"Could Not Read ZINTRA.CNF", "ZINTRA.CNF is a FIFO, not a file"},
     {}},
    {"drop file", "DOOR.SYS", odd_kind::fifo, false, false, 0, 1,
     {"Could Not Read DOOR.SYS", "DOOR.SYS is a FIFO, not a file"},
     {}},
    {"drop file a device", "DOOR.SYS", odd_kind::device, false, false, 0, 1,
     {"Could Not Read DOOR.SYS", "DOOR.SYS is a device, not a file"},
     {}},
    // Read once the caller has given the right password; the last key
    // answers the notice instead of the congratulations.
    {"TRUXDOS.DAT", "TRUXDOS.DAT", odd_kind::fifo, false, false, whole, 0,
     {"Unable to save caller information!", "TRUXDOS.DAT is a FIFO, not a file",
      "Returning to Demo BBS."},
     {"Congratulations"}},
    {"user index a directory", "USERS.IDX", odd_kind::directory, false, false, 1, 0,
     {"Could Not Open ISAM Files!", "USERS.IDX is a directory, not a file",
      "Sorry, Problem With Data Files"},
     {}},
    {"isamcheck, lock file", "DUMMYLOK.DAT", odd_kind::fifo, true, false, 0, 1,
     {"DUMMYLOK.DAT is a FIFO, not a file"},
     {"in use"}},
    {"isamcheck, user index", "USERS.IDX", odd_kind::fifo, true, false, 0, 1,
     {"USERS.IDX is a FIFO, not a file"},
     {"in use"}},
    {"isamcheck --repair, user index", "USERS.IDX", odd_kind::fifo, true, true, 0, 1,
     {"USERS.IDX is a FIFO, not a file; not repaired"},
     {"in use"}},
};

class odd_files : public door_test::door_fixture {};

TEST_F(odd_files, each_run_ends_promptly_and_says_what_is_in_the_files_place) {
#if !defined(ZINTRA_MAKE_DEMO) || !defined(ZINTRA_ISAMCHECK)
    GTEST_SKIP() << "make-demo or isamcheck is not built";
#else
    if (!fs::exists(ZINTRA_BINARY) || !fs::exists(ZINTRA_MAKE_DEMO) || !fs::exists(ZINTRA_ISAMCHECK))
        GTEST_SKIP() << "zintra, make-demo or isamcheck is not built";
    for (const odd_case& c : odd_cases) {
        SCOPED_TRACE(c.what);
        const fs::path bbs = dir / c.what;
        fs::create_directories(bbs);
        {
            door_test::pty_program demo(bbs, {ZINTRA_MAKE_DEMO, bbs.string()});
            ASSERT_TRUE(demo.wait_end());
            ASSERT_EQ(demo.exit_status(), 0) << demo.text();
        }
        const fs::path file = bbs / c.file;
        fs::remove(file);
        switch (c.kind) {
            case odd_kind::fifo: ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); break;
            case odd_kind::directory: fs::create_directory(file); break;
            case odd_kind::device: fs::create_symlink("/dev/null", file); break;
        }

        std::vector<std::string> argv = {ZINTRA_BINARY, "ZINTRA.CNF"};
        if (c.isamcheck) {
            argv = {ZINTRA_ISAMCHECK};
            if (c.repair) argv.push_back("--repair");
            argv.push_back(bbs.string());
        }
        door_test::pty_program run(bbs, argv);
        ASSERT_TRUE(run.started());
        const auto& steps = door_test::demo_verification();
        for (size_t i = 0; i < c.verification_steps; ++i) {
            ASSERT_TRUE(run.wait_for(steps[i].prompt)) << "step " << i << "\n" << run.text();
            run.type(steps[i].keys);
        }
        // The door's own pauses (the banner, a refusal) take a few seconds.
        ASSERT_TRUE(run.wait_end(15)) << "it did not end\n" << run.text();
        EXPECT_EQ(run.exit_status(), c.status) << run.text();
        const std::string out = run.text();
        for (const char* text : c.seen) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        for (const char* text : c.not_seen) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;

        // Nothing was put in the place of what was there, nothing beside it.
        const fs::file_status st = fs::symlink_status(file);
        const fs::file_type expected = c.kind == odd_kind::fifo        ? fs::file_type::fifo
                                       : c.kind == odd_kind::directory ? fs::file_type::directory
                                                                       : fs::file_type::symlink;
        EXPECT_EQ(st.type(), expected);
        EXPECT_FALSE(fs::exists(bbs / (std::string(c.file) + ".new")));
    }
#endif
}

}  // namespace
