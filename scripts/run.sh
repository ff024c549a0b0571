#!/usr/bin/env bash
# Builds Tessel and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
app=build/Tessel.app/Contents/MacOS/pantile
if [[ -x $app ]]; then
  exec "$app" "$@"
fi
echo "built:"
find build -maxdepth 3 -type f -perm -u+x -not -path '*/CMakeFiles/*' | sort
