#!/usr/bin/env bash
# Builds the benchmarks and the demo if needed and runs them from the build directory,
# where the overlay's shaders sit, with an ALSA "default" of their own that discards the
# sound without blocking (the machine's own configuration is not read):
#   - ruce-bench-cpu, our own code against a GL that draws nothing;
#   - ruce-bench, each scene's frame offscreen, once on all cores and once on two, each
#     also from a directory without the shaders: the overlay's share of a frame is the
#     difference of the two empty frames;
#   - tools/scene_rates.py, the real ruce under Xvfb for one 77 s pass, on all cores and on two.
# Figures go to build/bench-cpu-results.json, build/bench-results.json,
# build/bench-results-2cores.json, build/bench-results-no-overlay.json,
# build/bench-results-no-overlay-2cores.json, build/pace-results.json and
# build/pace-results-2cores.json; what the runs without the overlay print about the
# missing shaders goes to build/bench-no-overlay.log.
#
#   bash tools/bench.sh [--quick] [BUILD_DIR]
#
# --quick: one sample per row and no live pace runs (under a minute).
# RUCE_BENCH_CORES: a taskset core list for the all-core runs (default: every core).
# RUCE_BENCH_TWO_CORES: the core list of the two-core runs (default 0,1). llvmpipe
# starts one rasteriser thread per core it may run on, so the list sets its threads too.
set -euo pipefail
cd "$(dirname "$0")/.."
quick=()
if [ "${1:-}" = "--quick" ]; then
  quick=(--quick)
  shift
fi
build=${1:-build}
all_cores=${RUCE_BENCH_CORES:-}
two_cores=${RUCE_BENCH_TWO_CORES:-0,1}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DRUCE_TESTS=OFF
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target ruce ruce-bench ruce-bench-cpu

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
cat > "$home/.asoundrc" <<'ALSA'
pcm.!default {
    type null
}
ALSA

# Runs a command on the given core list, or on every core for an empty one.
on_cores() {
  local cores=$1
  shift
  if [ -n "$cores" ]; then
    taskset -c "$cores" "$@"
  else
    "$@"
  fi
}

cores_line() {
  if [ -n "$1" ]; then
    echo "== $2: taskset -c $1 ($(taskset -c "$1" nproc) cores) =="
  else
    echo "== $2: every core ($(nproc) cores) =="
  fi
}

source_dir=$(pwd)
cd "$build"
cores_line "$all_cores" "ruce-bench-cpu"
HOME="$home" on_cores "$all_cores" ./ruce-bench-cpu "${quick[@]}"
echo
cores_line "$all_cores" "ruce-bench, all cores"
HOME="$home" on_cores "$all_cores" ./ruce-bench "${quick[@]}"
echo
cores_line "$two_cores" "ruce-bench, two cores"
HOME="$home" on_cores "$two_cores" ./ruce-bench "${quick[@]}" --json bench-results-2cores.json
# Without the shader files beside it, ruce-bench draws every frame without the overlay.
# Its lines about the missing shaders, there by design, go to a log rather than the
# terminal; anything else it says on standard error is shown.
no_overlay_log=bench-no-overlay.log
: > "$no_overlay_log"
mkdir "$home/no-overlay"
echo
echo "The next two runs are without the overlay, by design: they start where the shaders" \
     "are not, and their \"Failed to open shader file\" lines go to $build/$no_overlay_log."
for run in "$all_cores:all cores:bench-results-no-overlay.json" \
           "$two_cores:two cores:bench-results-no-overlay-2cores.json"; do
  IFS=: read -r cores label json <<<"$run"
  echo
  cores_line "$cores" "ruce-bench without the overlay, $label"
  status=0
  (cd "$home/no-overlay" && HOME="$home" on_cores "$cores" "$OLDPWD/ruce-bench" "${quick[@]}" \
    --json "$OLDPWD/$json") 2> "$home/stderr" || status=$?
  cat "$home/stderr" >> "$no_overlay_log"
  grep -v -e '^Failed to open shader file: ' -e '^bench: no overlay' "$home/stderr" >&2 || true
  [ "$status" -eq 0 ] || exit "$status"
done
if [ ${#quick[@]} -gt 0 ]; then
  exit 0
fi
echo
python3 "$source_dir/tools/scene_rates.py" --build . --cores "$all_cores" --label "all cores" \
  --json pace-results.json
echo
python3 "$source_dir/tools/scene_rates.py" --build . --cores "$two_cores" --label "two cores" \
  --json pace-results-2cores.json
