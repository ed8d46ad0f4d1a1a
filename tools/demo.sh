#!/bin/sh
# tools/demo.sh - builds the door and runs it in this terminal against a
# demo BBS directory (demo/ at the top of the tree) that it writes afresh
# with make-demo: the BBS's lock file and USERS file set of sample callers
# (written by the engine), a DOOR.SYS for one of them at the local console
# (port COM0:, so no modem is needed), TRUXDOS.DAT naming that caller, the
# door's ZINTRA.CNF and small display files.
#
# The demo caller is JOHN Q SMITH, password SECRET; numbers in area code
# 813 are local, so picking one of them verifies at once in local mode.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Only the door and the demo maker are built: the demo needs nothing of the
# test suite.
cmake -S . -B build/release -DZINTRA_TESTS=OFF
cmake --build build/release -j --target zintra make-demo

demo="$root/demo"
rm -rf "$demo"
mkdir -p "$demo"
"$root/build/release/tools/make-demo" "$demo"
cd "$demo"
exec "$root/build/release/zintra" ZINTRA.CNF
