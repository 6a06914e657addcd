#!/bin/bash
# Builds libopenmpt for the web edition: Debian's own source package of the libopenmpt
# the native demo links, compiled to a static wasm library by Debian's emscripten.
#
#   bash tools/web_libopenmpt.sh [BUILD_DIR]     (BUILD_DIR defaults to build-web)
#
# Leaves BUILD_DIR/libopenmpt/{include,lib/libopenmpt.a}, and reuses them on a second
# run (the stamp names the source version and the emscripten). A build is also kept
# once per machine in /var/cache/ruce-web-libopenmpt (RUCE_WEB_CACHE; where it cannot
# be written, nothing is kept), so that a fresh clone on the same machine, as the test
# suite's, copies it instead of building it again. The only network it uses is the
# system's Debian mirror, through a source list of its own: the machine's apt
# configuration and package lists are neither read for sources nor changed. The build
# itself runs offline: emscripten's system libraries come prebuilt.
#
# Needs: emscripten, dpkg-dev (apt-get source unpacks with dpkg-source), make.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-web}
mkdir -p "$build"
build=$(cd "$build" && pwd)
out=$build/libopenmpt
work=$build/libopenmpt-src
stamp=$out/stamp

# Debian's emscripten tools run on the PATH's node; a node that is not Debian's
# (a newer one from elsewhere) does not look in Debian's module folder for acorn.
export NODE_PATH=${NODE_PATH:-/usr/share/nodejs}

# The libopenmpt the native demo builds against: its source is that version's.
want=$(dpkg-query -W -f '${source:Version}' libopenmpt-dev 2>/dev/null ||
       dpkg-query -W -f '${source:Version}' libopenmpt0 2>/dev/null || true)

# A build is the same only for the same source and the same compiler.
emscripten=$(emcc --version 2>/dev/null | head -n1 | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -n1 || true)
key="${want:-any} emscripten ${emscripten:-unknown}"
cache=${RUCE_WEB_CACHE:-/var/cache/ruce-web-libopenmpt}

if [ -f "$stamp" ] && [ -f "$out/lib/libopenmpt.a" ] && [ "$(cat "$stamp")" = "$key" ]; then
    echo "libopenmpt for wasm: reusing $out ($key)"
    exit 0
fi
if [ -n "$want" ] && [ -f "$cache/stamp" ] && [ -f "$cache/lib/libopenmpt.a" ] && [ "$(cat "$cache/stamp")" = "$key" ]; then
    rm -rf "$out"
    cp -a "$cache" "$out"
    echo "libopenmpt for wasm: copied from $cache ($key)"
    exit 0
fi

for tool in emconfigure emmake emcc dpkg-source apt-get; do
    command -v "$tool" >/dev/null || { echo "web_libopenmpt.sh: $tool is missing (packages: emscripten dpkg-dev)" >&2; exit 1; }
done

# The system's Debian mirror and release, from its own sources (deb822 or one-line).
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "web_libopenmpt.sh: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
mirror=$( { grep -hE '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}';
            grep -hE '^deb ' /etc/apt/sources.list 2>/dev/null | sed -E 's/\[[^]]*\]//' | awk '{print $2}'; } |
          grep -v -- '-security' | head -n1 || true)
mirror=${mirror:-http://deb.debian.org/debian}
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
signed=""
[ -f "$keyring" ] && signed="[signed-by=$keyring] "

apt_dir=$work/apt
rm -rf "$work"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
echo "deb-src ${signed}$mirror $codename main" > "$apt_dir/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
          -o "Dir::Etc::SourceParts=$apt_dir/parts"
          -o "Dir::State::Lists=$apt_dir/lists"
          -o "Dir::Cache=$apt_dir/cache"
          -o "Dir::State::status=/var/lib/dpkg/status"
          -o "APT::Sandbox::User=$(id -un)"
          -o "Debug::NoLocking=1")
echo "libopenmpt for wasm: fetching the source from $mirror $codename"
apt-get -q "${apt_opts[@]}" update >/dev/null
package=libopenmpt
[ -n "$want" ] && package="libopenmpt=$want"
(cd "$work" && apt-get -q "${apt_opts[@]}" source "$package" >/dev/null)
src=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libopenmpt-*' | head -n1)
[ -n "$src" ] || { echo "web_libopenmpt.sh: apt-get source gave no libopenmpt folder" >&2; exit 1; }
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version 2>/dev/null || basename "$src")

# Only the library: no player, no examples, and none of the external codecs (the
# song is an XM with plain samples), which also keeps the wasm small. wasm32 and not
# wasm32-unknown-emscripten: the tarball's config.sub refuses the latter.
echo "libopenmpt for wasm: building $version"
cd "$src"
emconfigure ./configure --host=wasm32 --prefix="$out" \
    --enable-static --disable-shared \
    --disable-openmpt123 --disable-examples --disable-tests --disable-doxygen-doc \
    --without-zlib --without-mpg123 --without-ogg --without-vorbis --without-vorbisfile \
    --without-portaudio --without-portaudiocpp --without-pulseaudio --without-sndfile \
    --without-flac \
    CFLAGS="-O2" CXXFLAGS="-O2" >"$work/configure.log" 2>&1 ||
    { tail -n 30 "$work/configure.log" >&2; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
emmake make -j"$jobs" libopenmpt.la >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out/lib" "$out/include/libopenmpt"
cp .libs/libopenmpt.a "$out/lib/"
cp libopenmpt/libopenmpt.h libopenmpt/libopenmpt_config.h libopenmpt/libopenmpt_version.h \
   libopenmpt/libopenmpt_ext.h "$out/include/libopenmpt/"
echo "$key" > "$stamp"
cd "$build"
rm -rf "$work"
# Kept for the next clone only when the version asked for is known, and never half
# written: a copy is moved into place whole.
if [ -n "$want" ] && mkdir -p "$(dirname "$cache")" 2>/dev/null && [ -w "$(dirname "$cache")" ]; then
    rm -rf "$cache.new" && cp -a "$out" "$cache.new" && rm -rf "$cache" && mv "$cache.new" "$cache" ||
        echo "libopenmpt for wasm: could not keep a copy in $cache" >&2
fi
echo "libopenmpt for wasm: $out/lib/libopenmpt.a ($(du -k "$out/lib/libopenmpt.a" | cut -f1) KB)"
