// platform/speaker.h - the PC speaker: a tone of a frequency and a length.
#pragma once
#include <cstdint>

namespace platform {

struct speaker_ops {
    // Sounds hz for about ticks timer ticks and returns when it is over.
    void (*tone)(uint16_t hz, uint16_t ticks);
};

extern const speaker_ops* speaker;

}  // namespace platform
