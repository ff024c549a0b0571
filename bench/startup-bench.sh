#!/usr/bin/env bash
# Start-up of the real window under Xvfb, from launch to the first-run guide, run by hand:
#   bench/startup-bench.sh BUILD_DIR [RUNS]
# Each run starts a fresh Xvfb and the test build of the shell (pantile-probe: the shipped
# program plus a probe script) in a fresh home, so every run is a first run. The probe
# (startup-probe.js) notes the page's moments on its wall clock; the shell's own moments come
# from its test command. Printed per run, in ms from the launch: the shell's main, the window
# shown, the page committed, parsed (DOMContentLoaded), first rendered (in the DOM), the
# first-run guide in the DOM, the first contentful paint (the page's first pixels on screen)
# and the media service's first answer; then the medians. Meanwhile the screen is
# with GRAB=1 the screen is grabbed as often as ImageMagick can (which loads the machine, so
# not while timing), and the lightest grab's brightest row is printed as a 0-255 level of its
# mean (the page's ink is about 17; a light frame or flash shows far higher).
set -euo pipefail
build=$(cd "${1:?usage: startup-bench.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# PANTILE names another test build of the shell to time (an older one, for a before figure).
probe=${PANTILE:-$build/shell/pantile-probe}
kestrel=$build/Tessel.app/Contents/MacOS/kestrel
[[ -x $probe ]] || { echo "no $probe (build with tests)" >&2; exit 2; }
work=$(mktemp -d /tmp/tessel-startup-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/app"
cp "$probe" "$work/app/pantile"
[[ -x $kestrel ]] && ln -s "$kestrel" "$work/app/kestrel"

printf 'run\tmain\tgtk\tview\twindow\tcommit\tparsed\trender\tguide\tpainted\tservice\tlightest\n'
rows=$work/rows
for ((i = 1; i <= runs; i++)); do
  home=$work/home-$i
  shots=$work/shots-$i
  mkdir -p "$home" "$shots"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  xvfb=$!
  while [[ ! -s $work/display ]]; do sleep 0.05; done
  display=:$(cat "$work/display")
  : >"$work/display"
  start=$(date +%s%3N)
  env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR -u WAYLAND_DISPLAY \
    HOME="$home" TMPDIR="$home" NO_AT_BRIDGE=1 DISPLAY="$display" https_proxy=http://127.0.0.1:9 \
    "$work/app/pantile" "${PROBE:-$here/startup-probe.js}" >"$work/report" 2>/dev/null &
  shell=$!
  n=0
  while [[ ${GRAB:-0} == 1 ]] && kill -0 "$shell" 2>/dev/null && ((n < 100)); do
    import -display "$display" -window root "$shots/$(printf %03d $n).png" 2>/dev/null || true
    n=$((n + 1))
  done
  wait "$shell" || true
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  lightest=0
  for shot in "$shots"/*.png; do
    [[ -f $shot ]] || continue
    # The brightest row of the grab, as a mean level: a light frame lights whole rows.
    level=$(convert "$shot" -colorspace gray -scale "1x1000!" -format '%[fx:int(255*maxima)]' info: 2>/dev/null || echo 0)
    ((level > lightest)) && lightest=$level
  done
  node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]);
    const t0 = Number(process.argv[2]);
    const shell = Object.fromEntries(r.shell.map((m) => [m.name, m.ms]));
    const at = (v) => (v ? Math.round(v - t0) : "-");
    console.log([process.argv[3], at(shell.main), at(shell.gtk), at(shell["web-view"]), at(shell["window-shown"]), at(shell["load-committed"]), at(r.domContentLoaded),
      at(r.seen.firstRender), at(r.seen.guide), at(r.paints["first-contentful-paint"]), at(r.seen.serviceAnswer), process.argv[4]].join("\t"));
    if (process.env.STALLS) console.error("  page busy (start ms, length ms):", r.seen.stalls.map(([t, d]) => `${Math.round(t - t0)}+${d}`).join(" "));
  ' "$work/report" "$start" "$i" "$lightest" | tee -a "$rows"
done
node -e '
  const rows = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map((l) => l.split("\t").map(Number));
  const med = (c) => { const v = rows.map((r) => r[c]).filter(Number.isFinite).sort((a, b) => a - b); return v.length ? v[Math.floor(v.length / 2)] : "-"; };
  console.log(["median", ...rows[0].slice(1).map((_, c) => med(c + 1))].join("\t"));' "$rows"
