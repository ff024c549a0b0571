#!/usr/bin/env bash
# Installs the built Tessel for the user, like a desktop application:
#   ~/.local/opt/Tessel.app       the bundle (where updates also go)
#   ~/.local/bin/tessel           starts it
#   ~/.local/share/applications/com.orvane.tessel.desktop, with its icon
# Usage: scripts/install-app.sh [BUILT_BUNDLE]   (default: build/Tessel.app)
# The old copy is replaced only once the new one is complete.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source_app="${1:-$root/build/Tessel.app}"
[[ -x $source_app/Contents/MacOS/pantile ]] || { echo "install-app: no built bundle at $source_app" >&2; exit 1; }

opt="$HOME/.local/opt"
bin="$HOME/.local/bin"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
target="$opt/Tessel.app"
mkdir -p "$opt" "$bin" "$data/applications" "$data/icons/hicolor/scalable/apps"

staging="$(mktemp -d "$opt/.Tessel.app.install-XXXXXX")"
trap 'rm -rf "$staging"' EXIT
cp -a "$source_app" "$staging/Tessel.app"
if [[ -e $target ]]; then
  mv -T "$target" "$staging/old"
fi
mv -T "$staging/Tessel.app" "$target"

cat >"$bin/tessel.new" <<LAUNCHER
#!/bin/sh
# Starts Tessel, installed at $target.
exec "$target/Contents/MacOS/pantile" "\$@"
LAUNCHER
chmod 755 "$bin/tessel.new"
mv -f "$bin/tessel.new" "$bin/tessel"

cp "$target/Contents/Resources/tessel-icon.svg" "$data/icons/hicolor/scalable/apps/com.orvane.tessel.svg"
cat >"$data/applications/com.orvane.tessel.desktop.new" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Tessel
Comment=Collage Live Photos
Exec="$target/Contents/MacOS/pantile"
Icon=$data/icons/hicolor/scalable/apps/com.orvane.tessel.svg
Categories=Graphics;Photography;
Terminal=false
StartupWMClass=pantile
DESKTOP
mv -f "$data/applications/com.orvane.tessel.desktop.new" "$data/applications/com.orvane.tessel.desktop"
command -v update-desktop-database >/dev/null && update-desktop-database -q "$data/applications" 2>/dev/null || true
echo "Tessel $(sed -n '/CFBundleShortVersionString/{n;s/.*<string>\(.*\)<\/string>.*/\1/p}' "$target/Contents/Info.plist") installed at $target"
