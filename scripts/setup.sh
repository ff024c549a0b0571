#!/usr/bin/env bash
# Installs everything Tessel needs to build, run and test on Debian 12.
# Idempotent: when every package is present it installs nothing and prints nothing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld
  # media
  ffmpeg libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libturbojpeg0-dev libjpeg62-turbo-dev libheif-dev libpng-dev libtiff-dev liblcms2-dev
  libcairo2-dev libpango1.0-dev fontconfig fonts-noto-cjk
  # the page's few emoji (the feedback heading) draw in colour, not as boxes
  fonts-noto-color-emoji
  # heif-info checks the engine's HDR covers in tests
  libheif-examples
  # service
  libcurl4-openssl-dev libssl-dev libarchive-dev libicu-dev nlohmann-json3-dev libfmt-dev
  libpugixml-dev libglib2.0-dev
  # self-update and diagnostics: X11 display facts; openssl makes the tests' certificate authority
  libx11-dev openssl
  # tests
  libgtest-dev libgmock-dev libimage-exiftool-perl time xvfb xauth xdotool x11-utils imagemagick
  # shell
  libgtk-3-dev libwebkit2gtk-4.1-dev
  gstreamer1.0-libav gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # clipboard for the service's copy actions (X11 and Wayland)
  xclip wl-clipboard
  # page
  nodejs npm chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# node/npm may come from outside Debian on developer machines; only install them when absent.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq </dev/null >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
fi

# The page's npm packages follow its lock file; reinstall only when the lock file is newer.
webui="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/webui"
if [[ -f $webui/package-lock.json ]] &&
   [[ ! -f $webui/node_modules/.package-lock.json || $webui/package-lock.json -nt $webui/node_modules/.package-lock.json ]]; then
  (cd "$webui" && npm ci --no-audit --no-fund --loglevel=error </dev/null >/dev/null)
fi
