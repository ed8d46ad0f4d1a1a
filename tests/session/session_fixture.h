// tests/session/session_fixture.h - a fresh simulated machine for the
// session tests: screen model, keyboard, clock, a serial line with a caller
// on it (or local mode), clean session state, and a scratch directory that
// is the current directory for the test (display files, DOOR.SYS).
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/sim/serial_line.h"
#include "platform/sim/sim.h"
#include "session/door_info.h"
#include "session/serial.h"
#include "session/state.h"
#include "session/terminal.h"

namespace session_test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

struct session_fixture : ::testing::Test {
    fs::path dir;

    void SetUp() override {
        sim::install();
        sim::install_serial_line();
        session::reset();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(ZINTRA_TEST_TMP) / "session" /
              (std::string(info->test_suite_name()) + "." + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
        session::set_text(session::door_info.bbs_name, "Test BBS");
        session::set_text(session::door_info.sysop_name, "Sam");
        session::door_info.session_start = platform::clock->now();
        session::door_info.last_activity = platform::clock->now();
        session::door_info.minutes_left = 60;
        session::install_video_hook();
    }
    void TearDown() override {
        session::remove_video_hook();
        session::com_close();
        session::state.lost_carrier_handler = nullptr;
    }

    // A caller on COM1 at 2400 with the port open.
    static void remote(bool ansi = true) {
        session::door_info.local_mode = 0;
        session::door_info.com_port = 0;
        session::door_info.baud = 2400;
        session::door_info.port_speed = 2400;
        session::door_info.ansi = ansi ? 1 : 0;
        ASSERT_EQ(session::com_open(session::rx_ring_size, 0, 0), 0);
        sim::clear_line_sent();
    }
    static void local(bool ansi = true) {
        session::door_info.local_mode = 1;
        session::door_info.ansi = ansi ? 1 : 0;
    }
    static const std::string& sent() { return sim::line_sent(); }
    static std::string row(int16_t r) { return sim::row_text(r); }
    // A row without its trailing blanks.
    static std::string trimmed_row(int16_t r) {
        std::string s = sim::row_text(r);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }
};

// Runs f and returns the exit status it ended with, or -1000 when it
// returned.
inline int32_t exit_status_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const sim::exit_called& e) {
        return e.status;
    }
    return -1000;
}

}  // namespace session_test
