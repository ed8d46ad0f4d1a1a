#!/bin/sh
# tools/check_layers.sh - the include graph of the top-level folders: every
# edge and any that goes up the stack. The layers, lowest first; a folder
# may include only itself and those before it. Exit status 1 on an upward
# include. Usage: tools/check_layers.sh [source root]
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2
order="platform pager btree isam session door tools bench tests"
rank() {
    i=0
    for d in $order; do
        [ "$d" = "$1" ] && { echo $i; return; }
        i=$((i + 1))
    done
    echo -1
}
edges=$(for from in platform pager btree isam session door tools bench; do
    [ -d "$from" ] || continue
    grep -rhoE '^#include "[a-z_]+/' "$from" --include='*.cpp' --include='*.h' |
        sed -E 's/^#include "([a-z_]+)\/.*/\1/' | sort -u |
        while read -r to; do [ "$to" != "$from" ] && echo "$from $to"; done
done)
graph=$(echo "$edges" | while read -r from to; do
    [ -z "$from" ] && continue
    if [ "$(rank "$to")" -ge "$(rank "$from")" ]; then
        echo "upward: $from -> $to"
    else
        echo "$from -> $to"
    fi
done)
echo "$graph"
case "$graph" in
*upward:*) exit 1 ;;
esac
exit 0
