#!/bin/sh
# Starts the demo from this folder, where the overlay's shaders are, whatever the
# working directory it is started from.
here=$(dirname "$(readlink -f "$0")")
if [ ! -x "$here/bin/ruce" ]; then
  echo "ruce: the program file bin/ruce is missing next to this launcher, in $here" >&2
  exit 1
fi
cd "$here" || exit 1
exec ./bin/ruce
