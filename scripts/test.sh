#!/usr/bin/env bash
# Installs what is missing, builds everything, checks the sync client's layers
# (scripts/check-layers.sh: no include from a folder above), runs every
# test with ctest (extra arguments go to that ctest), then, when run as root,
# the two tests that need an unprivileged user once more as uid 65534
# (scripts/test-unprivileged.sh), then checks the README's run command
# (scripts/check-run.sh: its demo reaches "Starting Sync...", its sample
# files appear in the demo sync folder, and it stops on Ctrl-C), then runs
# each fuzz target for a few seconds on its seed corpus in a clang +
# ASan/UBSan build of its own, then the sanitizer builds (scripts/sanitize.sh):
# the engine's tests (end to end and kill tests included) with the store
# database's, the job library's, the runner's and the local services' under
# ThreadSanitizer in ./build-tsan, and every test under AddressSanitizer +
# UndefinedBehaviorSanitizer in ./build-asan. CLOUDSYNC_SANITIZE=0 leaves the sanitizer builds
# out (for a quick local run; CI always runs them).
#
# The fuzz and sanitizer builds are made in the background at the lowest CPU
# priority (scripts/background-builds.sh, output in ./build-logs) from the
# start of the first ctest run: the tests spend much of their time waiting on
# the program, its servers and its intervals, and the builds take that time.
# Each run of fuzz or sanitizer tests waits for its build, and shows its
# output first. ctest runs twice as many tests at once as there are cores in
# the first run, for the same reason.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
bash scripts/check-layers.sh

sanitize="${CLOUDSYNC_SANITIZE:-1}"
logs=build-logs
rm -rf "$logs"
mkdir -p "$logs"
# In a process group of its own (its id in $logs/builder.pid), so that a
# failure here stops it whole.
setsid --wait nice -n 19 bash scripts/background-builds.sh "$logs" "$sanitize" &
builder=$!
stop_builds() {
  if [ -s "$logs/builder.pid" ]; then
    kill -TERM -- "-$(cat "$logs/builder.pid")" 2>/dev/null || true
  fi
}
trap stop_builds EXIT

# Waits for the background build $1, shows its output, and fails when it did.
built() {
  local name="$1"
  while [ ! -e "$logs/$name.done" ] && [ ! -e "$logs/$name.failed" ]; do
    if ! kill -0 "$builder" 2>/dev/null && [ ! -e "$logs/$name.done" ] && [ ! -e "$logs/$name.failed" ]; then
      echo "test.sh: the background builds ended before the $name build" >&2
      return 1
    fi
    sleep 1
  done
  echo "== $name build (background, $logs/$name.log)"
  cat "$logs/$name.log"
  if [ -e "$logs/$name.failed" ]; then
    echo "test.sh: the $name build failed" >&2
    return 1
  fi
}

(cd build && ctest --output-on-failure -j "$((2 * $(nproc)))" --timeout 300 "$@")
bash scripts/test-unprivileged.sh build
bash scripts/check-run.sh
built fuzz
bash scripts/fuzz.sh
if [ "$sanitize" != "0" ]; then
  built tsan
  bash scripts/sanitize.sh tsan
  built asan
  bash scripts/sanitize.sh asan all
fi
wait "$builder"
