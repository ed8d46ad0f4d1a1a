// platform/linux/speaker.cpp - there is no PC speaker to reach on Linux.
// The tones the door plays are an alarm for the sysop (the rejected-entry
// beep when the drop file asks for it), so each tone rings the local
// terminal's bell once, when the door has a terminal, and then takes its
// length, slept (a wait, never a spin). The frequency has no equivalent.
#include "platform/linux/console_internal.h"
#include "platform/linux/linux.h"

namespace platform::posix {
namespace {

void tone(uint16_t, uint16_t length_ticks) {
    if (console_window_rows() > 0) console_service.write("\a");
    int32_t ms = int32_t(int64_t(length_ticks) * 10'000'000 / 182065);
    clock_service.sleep_ms(ms, false);
}

}  // namespace

const speaker_ops speaker_service = {tone};

}  // namespace platform::posix
