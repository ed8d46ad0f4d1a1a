#!/bin/sh
# tools/demo.sh - builds the door and runs it in this terminal against a
# demo BBS directory (demo/ at the top of the tree) that it writes afresh:
# a DOOR.SYS for one caller at the local console (port COM0:, so no modem
# is needed), the door's ZINTRA.CNF, the BBS's TRUXDOS.DAT and a few small
# display files.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Only the door is built: the demo needs nothing of the test suite.
cmake -S . -B build/release -DZINTRA_TESTS=OFF
cmake --build build/release -j --target zintra

demo="$root/demo"
rm -rf "$demo"
mkdir -p "$demo"
cd "$demo"

# DOS text: every line ends in CR LF.
dos() { printf '%s\r\n' "$@"; }

# The configuration: drop directory, BBS name, PCBoard flag, then local area
# code 813, highest level 50, verified 40, no-call 10, auto 20, dial prefix,
# long distance allowed, 5 s connect delay, no hang-up, 3 attempts, zone
# dialling off.
dos . "Demo BBS" 0 813 50 40 10 20 ATDT 1 5 0 3 0 > ZINTRA.CNF

# The caller, line by line: port, rates, node, flags, name, city, phones,
# password, level 10, call counts, dates, minutes left, ANSI, and the rest.
dos COM0: 2400 8 1 N Y Y N Y "JOHN Q SMITH" "TAMPA, FL" "(813)555-1212" \
    "(813)555-3434" SECRET 10 12 01/01/90 3600 60 GR 23 N 1 1 12/31/99 1 Z \
    0 0 0 999 01/01/60 . . "Demo Sysop" "" 00:00 Y Y Y 7 0 01/01/90 "" "" \
    0 0 0 0 "" 0 0 > DOOR.SYS

# TRUXDOS.DAT: 141 bytes; bytes 48-79 are the caller's user key.
{
    head -c 48 /dev/zero
    printf '%-32s' "JOHN Q SMITH"
    head -c 61 /dev/zero
} > TRUXDOS.DAT

esc=$(printf '\033')
{
    dos "${esc}[0;1;36m  Welcome to the callback verification door of Demo BBS.${esc}[0m"
    dos ""
    dos "  The door checks the phone number you gave and calls you back to"
    dos "  confirm it. Callers above the door's level are sent back at once."
} > welcome
dos "  The door will now review the phone numbers we have for you." > INFO
dos "  Hang up now and wait: your modem will ring in a moment." > precal
dos "  Welcome back! Please prove it is you." > pstcal
dos "  Congratulations: you are verified." > CNGRAT

exec "$root/build/release/zintra" ZINTRA.CNF
