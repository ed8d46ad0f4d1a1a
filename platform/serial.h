// platform/serial.h - the serial device the caller's modem hangs on.
//
// The door's serial driver (session/serial) keeps the receive ring and the
// carrier rules; this interface is only what it needs of the device: open
// it (for the door alone), set its speed, move received bytes out of it,
// send bytes with flow control, read the modem status lines and set DTR,
// and tell whether the device has those lines at all and whether its far
// side is gone. On Linux this is a tty device (COM1 /dev/ttyS0, COM2
// /dev/ttyS1, or what ZINTRA_COM1/ZINTRA_COM2 name); in tests it is a
// simulated line with a modem on it.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

struct serial_ops {
    // Opens the port (0 COM1, 1 COM2, ...) raw, 8 data bits, no parity, one
    // stop bit, DTR and RTS raised, closing never dropping DTR, and holds it
    // against other programs until it is closed. 0 opened, 1 failed.
    int16_t (*open)(int16_t port);
    // Why the last open failed, for the sysop (one line, no line end);
    // empty when there is nothing to say beyond the failure.
    const char* (*open_problem)();
    // Sets the speed (one of 300 ... 38400, 57600, 115200, 230400) and the
    // line format. 0 set, 2 refused (nothing changed).
    int16_t (*set_line)(int32_t speed, int16_t parity, int16_t data_bits);
    // Gives the device up, leaving DTR as it is.
    void (*close)();
    // Takes up to max received bytes into buf without waiting; the count.
    int32_t (*receive)(uint8_t* buf, int32_t max);
    // Sends len bytes in as few writes as the device takes, waiting while
    // it takes nothing (CTS low, its queue full), but no longer than
    // timeout_ms at a time. The count sent: len, or fewer when it gave up.
    int32_t (*send)(const uint8_t* bytes, int32_t len, int32_t timeout_ms);
    // The modem status lines. A device without them (a pseudo-terminal)
    // reads as carrier and CTS present and no ring until its far side is
    // gone, and takes no DTR changes.
    bool (*dcd)();
    bool (*ri)();
    bool (*cts)();
    void (*set_dtr)(bool on);
    // True when the device has modem status lines and DTR. Without them
    // (a pseudo-terminal, a bridge to a network connection) the modem's
    // state is known only from its result lines in the received bytes.
    bool (*modem_lines)();
    // True once the far side has gone for good (the device reported a
    // hang-up): nothing is received from or sent to it any more.
    bool (*gone)();
    // The DSR line (the modem is on), read as present on a device without
    // modem status lines. A record without it (nullptr) has no such line.
    bool (*dsr)();
};

extern const serial_ops* serial;

// The device the port (0 COM1, 1 COM2) is on: ZINTRA_COM1 or ZINTRA_COM2
// when set, else /dev/ttyS0 or /dev/ttyS1; nullptr for a port without one
// (COM3 and COM4 need an address and an IRQ).
const char* serial_device_path(int16_t port);

// Whether another program holds the port's device as the door's open
// would find it (a lock file, an flock), looking only: nothing is taken
// and the device is not opened. True with problem set to the refusal the
// door would give.
bool serial_line_held(int16_t port, std::string& problem);

// Makes the next close give the device back with its hang-up-on-close
// setting and DTR as the open found them, for a tool that borrows an idle
// line. (The door's own close never hangs up and leaves DTR as it is.)
void serial_close_as_found();

}  // namespace platform
