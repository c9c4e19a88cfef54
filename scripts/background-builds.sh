#!/usr/bin/env bash
# Makes the fuzz build (scripts/fuzz.sh) and, unless its second argument is
# 0, the two sanitizer builds (scripts/sanitize.sh tsan, then asan all),
# without running their tests, one after the other. Each build's output goes
# to <log folder>/<name>.log, and its end is marked by <name>.done or
# <name>.failed in that folder. scripts/test.sh starts it in the background
# at the lowest CPU priority while the tests of ./build run, and runs each
# build's tests once its mark is there.
# It writes its process id (its group's, once started by setsid) to
# <log folder>/builder.pid.
# Usage: scripts/background-builds.sh <log folder> [0|1]
set -uo pipefail
cd "$(dirname "$0")/.."
logs="$1"
sanitize="${2:-1}"
echo "$$" > "$logs/builder.pid"

build() {
  local name="$1"
  shift
  if CLOUDSYNC_BUILD_ONLY=1 "$@" > "$logs/$name.log" 2>&1; then
    touch "$logs/$name.done"
  else
    touch "$logs/$name.failed"
  fi
}

build fuzz bash scripts/fuzz.sh
if [ "$sanitize" != "0" ]; then
  build tsan bash scripts/sanitize.sh tsan
  build asan bash scripts/sanitize.sh asan all
fi
