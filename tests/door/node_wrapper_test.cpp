// tests/door/node_wrapper_test.cpp - the wrapper script the README gives for
// running the door beside a DOS BBS in an emulator, taken from the README as
// it stands and run with stand-ins for stty, the emulator and the door: the
// hang-up flag is cleared before every start of the emulator, the door runs
// for the node in its directory with the node's device and configuration
// only when the BBS asked for it, and the BBS is started again afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path readme = fs::path(__FILE__).parent_path().parent_path().parent_path() / "README.md";

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_script(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms::owner_all);
}

// The first indented block after the section's heading that starts a shell
// script, without its indentation.
std::string wrapper_from_readme() {
    std::istringstream in(read_all(readme));
    std::string line, script;
    bool in_section = false, in_block = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) in_section = line == "## Installing beside a BBS";
        if (!in_section) continue;
        if (!in_block && line == "    #!/bin/sh") in_block = true;
        if (!in_block) continue;
        if (!line.empty() && line.rfind("    ", 0) != 0) break;
        script += (line.size() > 4 ? line.substr(4) : "") + "\n";
    }
    return script;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

TEST(node_wrapper, runs_the_door_between_two_starts_of_the_bbs) {
    const std::string original = wrapper_from_readme();
    ASSERT_NE(original.find("stty -F"), std::string::npos) << "no wrapper found in " << readme;

    const fs::path dir = fs::path(ZINTRA_TEST_TMP) / "node_wrapper";
    fs::remove_all(dir);
    const fs::path bin = dir / "bin", bbs = dir / "bbs", doors = dir / "doors", log = dir / "log";
    for (const fs::path& d : {bin, bbs, doors}) fs::create_directories(d);

    std::string script = original;
    replace_all(script, "/srv/bbs", bbs.string());
    replace_all(script, "/var/lib/bbs/doors/zintra", doors.string());
    write_script(dir / "bbs-node", script);

    // The emulator's stand-in asks for the door on its first run only, as a
    // DOS batch file would, with the name in lower case.
    const std::string logged = " >> '" + log.string() + "'\n";
    write_script(bin / "stty", "#!/bin/sh\necho \"stty $*\"" + logged);
    write_script(bin / "dos-emulator",
                 "#!/bin/sh\necho \"bbs $*\"" + logged + "runs=$(grep -c '^bbs' '" + log.string() +
                     "')\n[ \"$runs\" = 1 ] && echo > '" + (bbs / "zintra1.run").string() + "'\nexit 0\n");
    write_script(bin / "zintra",
                 "#!/bin/sh\necho \"door $* in $(pwd) on $ZINTRA_COM1 with C: $ZINTRA_DRIVE_C\"" + logged +
                     "exit 1\n");

    const std::string path = bin.string() + ":" + std::getenv("PATH");
    const std::string command = "PATH='" + path + "' sh '" + (dir / "bbs-node").string() + "' 1";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_all(log), "stty -F /dev/ttyS0 -hupcl\n"
                             "bbs C:\\BBS\\NODE1.BAT\n"
                             "door ZINTRA1.CNF in " + doors.string() + " on /dev/ttyS0 with C: " +
                                 bbs.string() + "\n"
                             "stty -F /dev/ttyS0 -hupcl\n"
                             "bbs C:\\BBS\\NODE1.BAT\n");
    EXPECT_FALSE(fs::exists(bbs / "zintra1.run"));

    // A node without a device is refused before anything starts.
    fs::remove(log);
    const std::string node9 = "PATH='" + path + "' sh '" + (dir / "bbs-node").string() + "' 9 2>/dev/null";
    status = std::system(node9.c_str());
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(log));
}

}  // namespace
