#!/usr/bin/env bash
# Sets up a Debian 12 machine for ruce, builds it, and then either runs the demo
# (`run`) or the whole test suite (`test`). Installs only what is missing, through
# sudo when not root, and says what it installs.
set -euo pipefail

mode=${1:-run}
case "$mode" in
  run|test) ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."

build_packages=(g++ cmake pkg-config libx11-dev libgl-dev libglu1-mesa-dev libglew-dev
                libasound2-dev libopenmpt-dev libegl-dev zlib1g-dev)
test_packages=(libgtest-dev libxtst-dev python3 xvfb x11-utils libgl1-mesa-dri ffmpeg
               pulseaudio pulseaudio-utils libasound2-plugins alsa-utils iproute2)
wanted=("${build_packages[@]}")
[ "$mode" = test ] && wanted+=("${test_packages[@]}")

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)
tests=OFF
[ "$mode" = test ] && tests=ON
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRUCE_TESTS=$tests
cmake --build build -j "$jobs"

if [ "$mode" = run ]; then
  cd build
  exec ./ruce
fi

# The unit tests run side by side; the end-to-end tests one at a time, since each
# plays the demo on the wall clock. The long run of three passes goes once, with the
# sanitized program below, where it also watches for leaks.
ctest --test-dir build -L unit -j "$jobs" --output-on-failure
ctest --test-dir build -L e2e -E '^e2e_soak$' --output-on-failure

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# end-to-end runs labelled soak (Escape at different moments, three passes and more)
# with the sanitized program.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DRUCE_SANITIZE=ON -DRUCE_TESTS=ON
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-sanitize -L unit -j "$jobs" --output-on-failure
ctest --test-dir build-sanitize -L soak --output-on-failure
