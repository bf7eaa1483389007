# Shared by the shell benchmarks; sourced from the repository's root after
# their settings: `. bench/common.sh NAME`. Gives a state directory
# ($state, /tmp/NAME.XXXXXX) that is removed at exit with every process
# whose pid was added to `pids`, the Release build of the targets a script
# runs, and small readers of /proc.

BUILD=${BUILD:-build-release}
state=$(mktemp -d "/tmp/${1:-sso-bench}.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$state"
}
trap cleanup EXIT

# Builds the targets into $BUILD as Release, with $JOBS jobs (default 6);
# the build's output is shown only when it fails, and then the script ends.
build_release() {  # target...
  if ! { cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSSO_SANITIZE=OFF &&
         cmake --build "$BUILD" --target "$@" -j "${JOBS:-6}"; } >"$state/build.log" 2>&1; then
    cat "$state/build.log" >&2
    exit 1
  fi
}

# A loopback port for a server to listen on, as the test harnesses pick it
# (below the ephemeral range, so no outgoing connection takes it first).
free_port() {
  python3 -c 'import sys; sys.path.insert(0, "tests/cluster"); from cluster import free_port; print(free_port())'
}
# CPU ticks (user + system) of a process, and of a comma-separated pid list.
ticks_of() { awk '{ s = $0; sub(/^.*\) /, "", s); split(s, f, " "); print f[12] + f[13] }' "/proc/$1/stat"; }
ticks_of_all() {
  local t=0 p
  for p in ${1//,/ }; do t=$((t + $(ticks_of "$p"))); done
  echo "$t"
}
# A field of /proc/PID/status ("VmRSS", "Threads"): its number.
status_field() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
clk_tck=$(getconf CLK_TCK)
