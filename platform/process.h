// platform/process.h - the process the door runs in: its environment, its
// current directory, standard output, the sysop's shell, signals and the
// exit with a status for the BBS.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

// gcc takes [[noreturn]] on a function pointer and uses it; clang refuses
// it there, so the hooks that never return are marked only for gcc.
#if defined(__clang__)
#define ZINTRA_NORETURN_HOOK
#else
#define ZINTRA_NORETURN_HOOK [[noreturn]]
#endif

namespace platform {

struct process_ops {
    // The environment variable's value, or nullptr.
    const char* (*env)(const char* name);
    std::string (*current_dir)();
    int32_t (*change_dir)(const char* path);      // 0 or -errno
    // Writes to standard output as it is (unbuffered), for the messages the
    // door prints before its screen is up or after it is gone. While the
    // console is open on a terminal the bytes go through it instead, each LF
    // as CR LF, so that its screen and the terminal stay alike.
    void (*write_stdout)(std::string_view bytes);
    // Runs the sysop's interactive shell, the program at path (never a
    // command line), with the terminal in its normal mode and limited to the
    // window rows, and waits for it. 0 when it ran, -1 when it could not be
    // started.
    int32_t (*run_shell)(const char* program);
    // Makes the keyboard's interrupt keys inert and sends SIGTERM, SIGHUP
    // and every other signal that would end the process to on_terminate,
    // which must end the process through exit. Installed once at start-up.
    void (*install_signals)(void (*on_terminate)(int signal));
    // Ends the process with the status (low 8 bits reach the BBS). The
    // local screen is given back first. Simulated, it throws sim::exit_called
    // so that a test can watch a whole run end without ending itself.
    ZINTRA_NORETURN_HOOK void (*exit)(int32_t status);
    // True when standard input is a network socket (a door started with
    // the caller's connection on it), never the sysop's console.
    bool (*input_is_socket)();
    // Writes to standard error as it is, for messages before anything of
    // the door has started.
    void (*write_stderr)(std::string_view bytes);
    // The size in bytes of the processor's largest cache, which holds what
    // reads left behind longest (0: unknown). A record without it (nullptr)
    // knows none.
    int64_t (*cache_bytes)();
};

extern const process_ops* process;

// Ends the process through the installed service, for the routines declared
// never to return: clang cannot be told that the hook does not return. The
// service never does (the simulated one throws); were one to, the process
// stops here rather than run on past a call that cannot come back.
[[noreturn]] inline void exit_process(int32_t status) {
    process->exit(status);
    std::abort();
}

// True when the stream is open on a terminal: the sysop's tools show their
// progress and ask before a change only there.
bool is_terminal(std::FILE* stream);

}  // namespace platform
