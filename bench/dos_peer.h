// bench/dos_peer.h - the DOS side as a peer process: what the BBS does to
// the files it shares with us when it runs under its emulator, reduced to
// its locking. Every millisecond it reads 512 bytes of each file of the set,
// each read inside a blocking flock LOCK_EX of that file, the way the
// emulator wraps each transfer of the DOS program; it sleeps between two
// rounds and never spins. It records how long each flock LOCK_EX waited,
// from the call to its return: the time the DOS side is kept waiting by
// whatever holds the file's flock meanwhile (our engine's transfers).
//
// The peer is a child process (fork) with descriptors of its own, so that
// its flocks meet ours as another program's would. After the fork it makes
// nothing but system calls; its waits go to memory shared with the parent.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct dos_peer_area;

struct dos_peer {
    pid_t pid = -1;
    dos_peer_area* area = nullptr;
    size_t area_bytes = 0;
};

// What the waits of one run come to, in milliseconds.
struct dos_waits {
    size_t count = 0;
    double p99_ms = 0;
    double longest_ms = 0;
};

// Starts the peer on the files (at most 8) and returns once it has opened
// them and begun its rounds. false with a message on stderr.
[[nodiscard]] bool dos_peer_start(dos_peer& p, const std::vector<std::string>& paths);
// Stops the peer, waits for its exit and sums up its waits. false when the
// peer failed (a flock or a read failed, or it died).
[[nodiscard]] bool dos_peer_stop(dos_peer& p, dos_waits& out);

}  // namespace bench
