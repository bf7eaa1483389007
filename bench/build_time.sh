#!/usr/bin/env bash
# Clean-build cost of revisions, alternating in one run so that they share
# the machine's load: for each REV, a fresh export of the tree, a Debug
# build without sanitizers or ccache pinned to $CORES (default 12-14) with
# as many jobs, then the number of compile steps that touching each HEADER
# brings back. CPU (user + system) is the figure to compare; wall time
# follows the load of whatever else runs.
#
#   bench/build_time.sh [-r ROUNDS] [-h HEADER]... REV...
#   bench/build_time.sh -r 2 -h server/config.h 2429d8f 56d9f4a
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=1
headers=()
while getopts "r:h:" opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    h) headers+=("$OPTARG") ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
(($#)) || { echo "usage: bench/build_time.sh [-r ROUNDS] [-h HEADER]... REV..." >&2; exit 2; }

. bench/common.sh sso-build-time
cores=${CORES:-12-14}
jobs=$(taskset -c "$cores" nproc)

for ((round = 1; round <= rounds; round++)); do
  for rev in "$@"; do
    tree=$state/$rev
    rm -rf "$tree" && mkdir -p "$tree/src"
    git archive "$rev" | tar -x -C "$tree/src"
    ln -s "$PWD/node_modules" "$tree/src/node_modules"
    cmake -S "$tree/src" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSSO_SANITIZE=OFF \
      -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER= >"$tree/cmake.log"
    start=$(date +%s.%N)
    CCACHE_DISABLE=1 /usr/bin/time -f "%U %S" -o "$tree/cpu" taskset -c "$cores" \
      ninja -C "$tree/build" -j "$jobs" >"$tree/build.log"
    wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
    read -r user sys <"$tree/cpu"
    units=$(grep -c 'Building C' "$tree/build.log" || true)
    line=$(printf '%s round %d: %d compile steps, CPU %.0f s (user %.0f, system %.0f), wall %.0f s' \
      "$rev" "$round" "$units" "$(awk -v a="$user" -v b="$sys" 'BEGIN { print a + b }')" "$user" "$sys" "$wall")
    for h in "${headers[@]}"; do
      if [[ -f $tree/src/$h ]]; then
        # Touched, counted, and its time put back, so that the next header
        # is counted alone.
        stamp=$(stat -c %y "$tree/src/$h")
        touch "$tree/src/$h"
        line+=", touching $h: $(ninja -C "$tree/build" -n | grep -c 'Building C' || true)"
        touch -d "$stamp" "$tree/src/$h"
      fi
    done
    echo "$line"
  done
done
