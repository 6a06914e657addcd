#!/usr/bin/env bash
# Builds the benchmarks if needed and runs both from the build directory, where the
# overlay's shaders sit, with an ALSA "default" of their own that discards the sound
# without blocking (the machine's own configuration is not read). Figures go to
# build/bench-cpu-results.json and build/bench-results.json.
#
#   bash tools/bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRUCE_TESTS=OFF
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target ruce-bench ruce-bench-cpu

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cat > "$home/.asoundrc" <<'ALSA'
pcm.!default {
    type null
}
ALSA

cd "$build"
HOME="$home" ./ruce-bench-cpu
echo
HOME="$home" ./ruce-bench
