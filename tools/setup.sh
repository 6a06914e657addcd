#!/usr/bin/env bash
# Sets up a Debian 12 or 13 machine for ruce, builds it, and then either runs the demo
# (`run`) or the whole test suite (`test`); `unit` runs the unit tests alone (seconds);
# `build` stops after the build with the tests, for the tests that set up a machine of
# their own; `web` builds the web edition alone, into build-web/site/ (docs/web.md),
# which `test` builds and tests too. Installs only what is missing, through sudo when
# not root, and says what it installs. A minimal Debian (debootstrap's minbase) has
# everything else.
set -euo pipefail

mode=${1:-run}
case "$mode" in
  run|test|build|unit|web) ;;
  *) echo "usage: $0 run|test|unit|web" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."

# The releases whose package names the lists below are written for. The names are the
# same on both (the 64-bit time renames of Debian 13 touch only runtime libraries,
# which the -dev packages bring in by their own names).
known="Debian 12 (bookworm) and Debian 13 (trixie)"
release=$( (. /etc/os-release 2>/dev/null && echo "${ID:-?} ${VERSION_ID:-?} ${VERSION_CODENAME:-?} ${PRETTY_NAME:-unknown}") ||
           echo "? ? ? unknown")
read -r os_id os_version os_codename os_name <<<"$release"
case "$os_id $os_version" in
  "debian 12"|"debian 13") echo "Found Debian $os_version ($os_codename)." ;;
  *) echo "Found $os_name, which this script does not know (it knows $known); going on." ;;
esac

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
  echo "$0 installs with apt-get and dpkg, which this system does not have: nothing was changed." >&2
  exit 1
fi

mapfile -t build_packages < <(grep -v '^#' tools/build-packages.txt)
test_packages=(libgtest-dev libxtst-dev python3 python3-numpy xvfb x11-utils mesa-utils
               libgl1-mesa-dri ffmpeg pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
               pipewire pipewire-bin wireplumber dbus iproute2 debootstrap)
# The fullscreen test's window managers and the capture test's browser, only for the
# whole suite: the Debian 13 root, which runs `build`, has no use for them. Mesa's EGL
# lets the web tests' browser draw on llvmpipe, as the native demo does.
suite_packages=(wmctrl openbox xfwm4 metacity mutter chromium libegl1 libegl-mesa0)
# The web edition: Debian's emscripten, and dpkg-dev, which unpacks libopenmpt's source.
web_packages=(emscripten dpkg-dev)
# What the unit tests build and run with, for `unit`.
unit_packages=(libgtest-dev libxtst-dev python3 python3-numpy)
wanted=("${build_packages[@]}")
if [ "$mode" = unit ]; then
  wanted+=("${unit_packages[@]}")
elif [ "$mode" != run ] && [ "$mode" != web ]; then
  wanted+=("${test_packages[@]}")
fi
[ "$mode" = test ] && wanted+=("${suite_packages[@]}")
[ "$mode" = web ] || [ "$mode" = test ] && wanted+=("${web_packages[@]}")

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
  if [ ${#missing[@]} -gt 0 ] && ! command -v sudo >/dev/null; then
    echo "Installing ${missing[*]} needs root or sudo, and this user has neither: nothing was changed." >&2
    exit 1
  fi
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)

# The site: libopenmpt for wasm from Debian's source (made once a machine, then reused), then the
# demo's own code over it. Debian's emscripten runs on the PATH's node, which, when it
# is not Debian's own, must be told where Debian keeps acorn.
build_web() {
  export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}
  bash tools/web_libopenmpt.sh build-web
  emcmake cmake -S web -B build-web -DCMAKE_BUILD_TYPE=Release -DRUCE_WERROR="$1"
  cmake --build build-web -j "$jobs"
  echo "The web edition is in build-web/site/ (docs/web.md says how to watch it)."
}
if [ "$mode" = web ]; then
  build_web OFF
  exit 0
fi
tests=ON
[ "$mode" = run ] && tests=OFF
# The test run is the CI build: a warning fails it. The tests run with Debian's
# python3, which has the numpy installed above.
werror=$tests
python=()
[ "$mode" != run ] && python=(-DPython3_EXECUTABLE=/usr/bin/python3)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRUCE_TESTS=$tests -DRUCE_WERROR=$werror "${python[@]}"
cmake --build build -j "$jobs"
[ "$mode" = test ] && build_web ON

if [ "$mode" = run ]; then
  cd build
  exec ./ruce
fi
[ "$mode" = build ] && exit 0
[ "$mode" = unit ] && exec ctest --test-dir build -L unit -j "$jobs" --output-on-failure

# The sound tests play through PipeWire's ALSA plugin and pipewire-pulse's
# configuration. Installing their packages would make PipeWire the ALSA default of the
# whole machine and remove PulseAudio, so they are only unpacked, into the build
# directory, where the tests load them from.
unpacked=build/sound-servers/pipewire
if [ ! -f "$unpacked/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pipewire.so" ]; then
  debs=$(mktemp -d)
  (cd "$debs" && { apt-get download pipewire-alsa pipewire-pulse 2>/dev/null ||
                   { "${sudo[@]}" apt-get update -q && apt-get download pipewire-alsa pipewire-pulse; }; })
  mkdir -p "$unpacked"
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$unpacked"; done
  rm -rf "$debs"
fi

# The unit tests run side by side; the end-to-end tests that play the demo on the
# wall clock one at a time, alone. The runs labelled soak (Escape at different moments,
# three passes and more) go once, with the sanitized program below, where they also
# watch for leaks. Whatever the outcome, the kind of machine it ran on is printed after
# the end-to-end tests.
ctest --test-dir build -L unit -j "$jobs" --output-on-failure
e2e_status=0
ctest --test-dir build -L e2e -LE 'offline|soak' --output-on-failure || e2e_status=$?
cat build/e2e-artifacts/machine.txt 2>/dev/null || echo "machine: not measured (no end-to-end test made a profile)"
[ "$e2e_status" -eq 0 ] || exit "$e2e_status"

# What is left but the soak keeps no time, so it goes side by side, each part in a
# process group of its own with its output in build/side-NAME.log, printed when it
# ends: the end-to-end tests labelled offline (the captures, the install, the clean-up,
# the web stills); the release archive in a minimal Debian 12 root (made once per
# machine under /var/cache/ruce-release-root, debootstrap, about a minute); the set-up,
# the unit tests and the captures in a minimal Debian 13 root (made once per machine
# under /var/cache/ruce-distro-root; the first run, a few minutes, installs the build's
# packages there); and the sanitizer build's unit tests. The sanitizer build
# (AddressSanitizer, UndefinedBehaviorSanitizer) comes first, alone, and its soak plays
# on the wall clock beside them all: the demo sleeps after every frame and keeps no time
# by the processor, so the parts beside it take the time its frames leave.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DRUCE_SANITIZE=ON -DRUCE_TESTS=ON -DRUCE_WERROR=ON \
      -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build-sanitize -j "$jobs"
sides=()
side() {
  local name=$1
  shift
  setsid "$@" >"build/side-$name.log" 2>&1 &
  sides+=("$name:$!")
}
trap 'for s in "${sides[@]}"; do kill -- -"${s#*:}" 2>/dev/null || true; done' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
side offline ctest --test-dir build -L offline -j "$jobs" --output-on-failure
side release ctest --test-dir build -L release --output-on-failure
side distro ctest --test-dir build -L distro --output-on-failure
side sanitize env ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-sanitize -L unit -j "$jobs" --output-on-failure
soak_status=0
ctest --test-dir build-sanitize -L soak --output-on-failure || soak_status=$?
side_status=0
for s in "${sides[@]}"; do
  status=0
  wait "${s#*:}" || status=$?
  echo "== ${s%%:*}, side by side (status $status):"
  cat "build/side-${s%%:*}.log"
  [ "$status" -eq 0 ] || side_status=$status
done
trap - EXIT INT TERM
[ "$soak_status" -eq 0 ] || exit "$soak_status"
exit "$side_status"
