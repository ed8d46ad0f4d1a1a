#!/bin/sh
# tools/check_sources.sh - every C++ source of the tree is built. The build
# lists its sources by name, so a file added without its line in a
# CMakeLists.txt would be left out without a word (a test file then never
# runs). Each .cpp must be named in a CMakeLists.txt of its folder or of one
# above it. Exit status 1, naming the files, when one is not.
# Usage: tools/check_sources.sh [source root]
root=${1:-$(dirname "$0")/..}
cd "$root" || exit 2
missing=0
for top in platform pager btree isam session door tools bench tests; do
    [ -d "$top" ] || continue
    for file in $(find "$top" -name '*.cpp' | sort); do
        name=$(basename "$file")
        dir=$(dirname "$file")
        found=no
        while :; do
            if [ -f "$dir/CMakeLists.txt" ] && grep -qF "$name" "$dir/CMakeLists.txt"; then
                found=yes
                break
            fi
            [ "$dir" = . ] && break
            dir=$(dirname "$dir")
        done
        if [ $found = no ]; then
            echo "not in any CMakeLists.txt: $file"
            missing=1
        fi
    done
done
exit $missing
