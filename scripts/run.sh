#!/usr/bin/env bash
# Builds Tessel, installs it for the user and starts the installed copy.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
# Installed for the user at ~/.local/opt/Tessel.app (launcher ~/.local/bin/tessel, a desktop
# entry), so it starts like any desktop application and updates itself in place.
if [[ -x build/Tessel.app/Contents/MacOS/pantile ]]; then
  scripts/install-app.sh build/Tessel.app
  exec "$HOME/.local/bin/tessel" "$@"
fi
echo "built:"
find build -maxdepth 3 -type f -perm -u+x -not -path '*/CMakeFiles/*' | sort
