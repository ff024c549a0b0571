#!/usr/bin/env bash
# Start-up of the real window under Xvfb, run by hand:
#   [MODE=first-run|import|returning|playback|stage|strips|indicator] bench/startup-bench.sh BUILD_DIR [RUNS]
# Each run starts a fresh Xvfb and the test build of the shell (pantile-probe: the shipped
# program plus a probe script, startup-probe.js) which notes the page's moments on its wall
# clock; the shell's own moments come from its test command. Printed per run, in ms from the
# launch, then the medians.
# - first-run (the default): a fresh home each run, until the first-run guide: the shell's
#   main, the window shown, the page committed, parsed (DOMContentLoaded), first rendered (in
#   the DOM), the guide in the DOM, the first contentful paint (the page's first pixels on
#   screen) and the media service's first answer. With GRAB=1 the screen is grabbed as often
#   as ImageMagick can (which loads the machine, so not while timing), and the lightest grab's
#   brightest row is printed as a 0-255 level of its mean (the page's ink is about 17; a light
#   frame or flash shows far higher).
# - import: a fresh home each run; seven phone-like movies (4K, HDR HLG, HEVC turned a quarter)
#   dropped onto the window after the splash: ms from the drop until every card has its
#   thumbnail and the import is done.
# - returning: one home with ten stored clips and a warm preview cache (made by a first,
#   untimed import), then RUNS launches: when the service answered, when all the previews
#   were answered, when every card had its thumbnail; then three clips placed in turn into the
#   first cell, ms from the press until the cell shows a picture, the film strip and the
#   timeline have their frames.
# - playback: what the web view plays smoothly, by bit rate, size and frame rate: movies whose
#   pictures carry their frame number (nine black or white squares; "at60" in a name: 60 frames
#   a second, else 30; "p": 1080 × 1920 H.264, "hp": HEVC, "l720": 720 × 1280, then the bit
#   rate in Mbit/s) play in one, then three,
#   stage-slot-sized elements for 4 s each while the screen is grabbed at 60 Hz; per movie the
#   frames shown a second (of the slowest element), the media time's rate, backward steps and
#   the longest a frame stayed. A playback run is one launch; RUNS repeats it.
# - stage: the stage's preview pass as a person sees it. Ten-second movies whose pictures
#   carry their frame number at the centre go into the three-column template (SETS names the
#   sets, default "mixed one": "mixed" a 1440 × 2560 H.264 clip that gets a preview copy, a
#   1080 × 1920 H.264 clip at 16 Mbit/s and a 900 × 1600 H.264 clip, both played as they are;
#   "one" that 900 × 1600 clip alone; also "copies" three clips with copies, "asis" three
#   1080 × 1920 H.264 clips, "hevc" three 1080 × 1920 HEVC clips at 8 Mbit/s), the Live
#   duration set to 5 s; then three passes by Space and the replay after an edit (the duration
#   set to 3 s) while the cells are grabbed off the screen at 60 Hz (stage-grab.mjs). Per pass:
#   ms from the press until the first and the last cell moved, the longest a cell's frame stood
#   still while the playhead moved, the largest step forward (ms of the movie), how far apart
#   the cells stood (frames of 1/30 s: median / 90 % / most), frames shown a second (the
#   slowest cell), how long the pass played, and how far the playhead ran ahead of the slowest
#   cell's picture (ms: median / most; the median is the screen's lag behind the page, about
#   50 ms when quiet; "held" when it is 150 ms at most and the most within three frames of it:
#   a slot not ready held the clock), then the processors used meanwhile: the page's main
#   thread (a share of one), the page's process and the shell's whole tree. A fresh home per
#   set and run.
#   THREADS=1 adds a line per run: each thread's share over the passes, the busiest first.
#   BUSY=1 runs one busy loop per processor meanwhile. COPYING=N has the window's own service
#   copy a folder of N large clips meanwhile (hard links of the 1440 × 2560 clip, each a copy
#   of its own, asked for as an import asks when the passes begin); the last column says how
#   many were answered by each pass's end, and a line after the passes when the last one was
#   (the run waits for it). A run still going after LIMIT seconds
#   (default 600) is ended and says what the page's main thread waits on.
# - strips: how soon a placed clip's film strip and timeline frames come. Phone-like portrait
#   clips (1080 × 1920 H.264 at 16 Mbit/s, 30 frames a second, with sound; CLIPS names them,
#   default "g1 g2 g10 long": 6 s with a key frame every second, 6 s with one every two
#   seconds, 20 s with one every ten, and ten minutes with one every second), each dropped
#   onto a fresh window and placed into the empty slot once its card shows its picture. Per
#   run, ms from the press: the cell's picture, the strip's first and tenth frame, the
#   timeline's first and 24th, the stage's replay pass (start-end, and the frames a second
#   its player showed); then the clip's timing changed in steps 3 s apart (its start to 1 s,
#   the Live duration to 5 s and back to 3 s, the start to 2, 0.5, 1.5 and 2.5 s, then the
#   clip cleared and placed again, its first strip by then the oldest of seven), each
#   watched on every animation frame until the film strip shows the new timing whole: the
#   most cells without a picture at once, the cells that showed their new frame right at
#   once, ms until all did, and the strip frames drawn for it. From the hidden videos the
#   frames are drawn from: ms from the press until the
#   first was given its clip and had its first frame, and their seeks, by the frame drawn
#   after each (the strip's or the timeline's): how many, their sum, median and longest ms
#   from the seek to "seeked". A strip that waits on nothing but the web view comes about
#   when the first frame plus the sum of its seeks says. Reference: the placed strip's load,
#   seeks and draws by one hidden video alone in the same window once it has come to rest
#   (ms in all: the load + the seeks' sum). BUSY=1 runs one busy loop per processor
#   meanwhile; KEEP names a folder for each run's report.
# - indicator: what the window costs while only the import indicator moves (its sweep and
#   spinner): a fresh home each run, a movie dropped onto the window whose requests to the media
#   service the probe holds back, so the import stays busy and nothing else changes; over
#   MEASURE seconds (default 15) once it has moved for two, the processors used by the shell's
#   whole tree (the shell, the web view's processes, the service), by the page's process and its
#   main thread (a share of one), and by the X server. THREADS=1 adds each thread's share;
#   REST=1 drops nothing, for the window at rest. EXPORTING=1 measures a real export to a folder
#   instead (a 1080 × 1920 stage movie in the single cell, a 10 s Live duration), from the
#   export dialog's "正在导出" until its success view: "seconds" is then the render's wall time.
#   CELLS=1 places three clips (1080 × 1920 stage movies) into the three-column template first
#   and chooses the first cell (its film strip and the timeline shown), then lets the stage
#   come to rest: the indicator then moves over three filled cells. PHOTOS=1 (with three filled
#   cells) starts an export to Photos instead of the drop and holds its render back, the service's
#   first report given in its place: the export dialog waiting for the Photos permission answer.
#   READY=1 has the probe answer the page's question for a staged update, so the title bar's
#   update capsule shows "ready to install" (with REST=1: the window at rest with an update
#   waiting). INJECT='css' adds a style before measuring (a part left out, to see what it
#   costs). GL=1 counts the page process's GL calls over the same span with perf (as root, with
#   uprobes on glReadPixels, glDrawArrays and glBindFramebuffer of libGLESv2 made once by
#   `perf probe -x LIB NAME`): frames composited a second, draws and framebuffer switches a
#   frame, and the page process's processor time a frame.
#   Where GL is only llvmpipe (as here, under Xvfb) the web view composites on the processor:
#   run it under `taskset -c 0,1` for two processors.
# The movies (ffmpeg, noisy test pictures at phone bit rates, with sound) are made once into
# FIXTURES (default /tmp/tessel-bench-fixtures) and kept. STALLS=1 prints when the page's
# thread was busy, PANTILE= times another build of the shell, FIXTURES_ONLY=1 makes the mode's
# movies and stops.
set -euo pipefail
build=$(cd "${1:?usage: startup-bench.sh BUILD_DIR [RUNS]}" && pwd)
runs=${2:-5}
mode=${MODE:-first-run}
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

fx=${FIXTURES:-/tmp/tessel-bench-fixtures}
# encoder CODEC FPS KBITS [GOP]: the encoder's options into the caller's `enc`: a phone's steady
# bit rate and one key frame a second (or one every GOP frames, no others).
encoder() {
  local codec=$1 fps=$2 kbit=$3 gop=${4:-}
  if [[ $codec == h264 ]]; then
    enc=(-c:v libx264 -preset veryfast -pix_fmt yuv420p -g "${gop:-$fps}" -b:v "${kbit}k" -maxrate "$((kbit * 11 / 10))k" -bufsize "${kbit}k")
    [[ -n $gop ]] && enc+=(-sc_threshold 0)
  else
    enc=(-c:v libx265 -preset ultrafast -tag:v hvc1 -b:v "${kbit}k"
      -x265-params "log-level=error:keyint=${gop:-$fps}:vbv-maxrate=$((kbit * 11 / 10)):vbv-bufsize=$kbit")
  fi
  return 0
}
# clip NAME WIDTH HEIGHT FPS SECONDS CODEC KBITS [ROTATE]: noisy moving test pictures at a
# phone's bit rate, one key frame a second, with sound.
clip() {
  local name=$1 w=$2 h=$3 fps=$4 secs=$5 codec=$6 kbit=$7 rotate=${8:-}
  [[ -s $fx/$name.mov ]] && return
  local enc
  encoder "$codec" "$fps" "$kbit"
  ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "testsrc2=s=${w}x${h}:r=$fps:d=$secs" -f lavfi -i "sine=f=330:d=$secs" \
    -vf "noise=alls=14:allf=t+u" "${enc[@]}" -c:a aac -b:a 128k -shortest "$fx/$name.tmp.mov"
  if [[ -n $rotate ]]; then
    # ffmpeg writes the display matrix only when it copies the stream.
    ffmpeg -hide_banner -nostdin -v error -y -i "$fx/$name.tmp.mov" -c copy -metadata:s:v:0 rotate="$rotate" "$fx/$name.turn.mov"
    mv "$fx/$name.turn.mov" "$fx/$name.tmp.mov"
  fi
  mv "$fx/$name.tmp.mov" "$fx/$name.mov"
}
# hlg NAME SECONDS: a 4K HDR clip as phones record it (HEVC, 10 bits, HLG, BT.2020).
hlg() {
  local name=$1 secs=$2
  [[ -s $fx/$name.mov ]] && return
  ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "testsrc2=s=3840x2160:r=30:d=$secs,noise=alls=14:allf=t+u,format=gbrp" \
    -f lavfi -i "sine=f=330:d=$secs" \
    -vf "zscale=tin=709:min=gbr:pin=709:rin=pc:npl=203:t=arib-std-b67:m=2020_ncl:p=2020:r=tv,format=yuv420p10le" \
    -c:v libx265 -preset ultrafast -b:v 30000k \
    -x265-params "log-level=error:keyint=30:vbv-maxrate=33000:vbv-bufsize=30000:colorprim=bt2020:transfer=arib-std-b67:colormatrix=bt2020nc" \
    -tag:v hvc1 -colorspace bt2020nc -color_primaries bt2020 -color_trc arib-std-b67 -c:a aac -b:a 128k -shortest "$fx/$name.tmp.mov"
  mv "$fx/$name.tmp.mov" "$fx/$name.mov"
}
# coded NAME WIDTH HEIGHT FPS KBITS CODEC: six seconds whose top-left corner shows the frame
# number in nine squares 40 pixels wide (white for a one, lowest bit first).
coded() {
  local name=$1 w=$2 h=$3 fps=$4 kbit=$5 codec=$6
  [[ -s $fx/play/$name.mov ]] && return
  local code="drawbox=x=0:y=0:w=360:h=40:color=black:t=fill" k enc
  for k in 0 1 2 3 4 5 6 7 8; do
    code+=",drawbox=x=$((k * 40)):y=0:w=40:h=40:color=white:t=fill:enable='eq(mod(floor(n/$((1 << k))),2),1)'"
  done
  encoder "$codec" "$fps" "$kbit"
  mkdir -p "$fx/play"
  ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "testsrc2=s=${w}x${h}:r=$fps:d=6" -f lavfi -i "sine=f=330:d=6" \
    -vf "noise=alls=14:allf=t+u,$code" "${enc[@]}" -c:a aac -shortest "$fx/play/$name.tmp.mov"
  mv "$fx/play/$name.tmp.mov" "$fx/play/$name.mov"
}
# staged NAME WIDTH HEIGHT KBITS CODEC: ten seconds at 30 frames a second whose picture
# carries its frame number at the centre (stage-grab.mjs reads it): three columns by four rows
# of squares a twelfth of the picture wide, white for a one, lowest bit first, the twelfth
# always white.
staged() {
  local name=$1 w=$2 h=$3 kbit=$4 codec=$5 fps=30
  [[ -s $fx/stage/$name.mov ]] && return
  local side=$((w / 12 / 2 * 2))
  local x0=$((w / 2 - 3 * side / 2)) y0=$((h / 2 - 2 * side)) k enc
  local code="drawbox=x=$x0:y=$y0:w=$((3 * side)):h=$((4 * side)):color=black:t=fill"
  for k in 0 1 2 3 4 5 6 7 8 9 10 11; do
    local box="drawbox=x=$((x0 + k % 3 * side)):y=$((y0 + k / 3 * side)):w=$side:h=$side:color=white:t=fill"
    ((k < 11)) && box+=":enable='eq(mod(floor(n/$((1 << k))),2),1)'"
    code+=",$box"
  done
  encoder "$codec" "$fps" "$kbit"
  mkdir -p "$fx/stage"
  ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "testsrc2=s=${w}x${h}:r=$fps:d=10" -f lavfi -i "sine=f=330:d=10" \
    -vf "noise=alls=14:allf=t+u,$code" "${enc[@]}" -c:a aac -b:a 128k -shortest "$fx/stage/$name.tmp.mov"
  mv "$fx/stage/$name.tmp.mov" "$fx/stage/$name.mov"
}
# portrait NAME SECONDS GOP_SECONDS: a phone's portrait clip, 1080 × 1920 H.264 at 16 Mbit/s,
# 30 frames a second, a key frame every GOP_SECONDS, with sound. A clip over a minute long is a
# minute's clip joined to itself (the same key frames, made in a tenth of the time).
portrait() {
  local name=$1 secs=$2 gop=$3 enc
  [[ -s $fx/strips/$name.mov ]] && return
  mkdir -p "$fx/strips"
  local part=$secs
  ((secs > 60)) && part=60
  encoder h264 30 16000 $((gop * 30))
  ffmpeg -hide_banner -nostdin -v error -y -f lavfi -i "testsrc2=s=1080x1920:r=30:d=$part" -f lavfi -i "sine=f=330:d=$part" \
    -vf "noise=alls=14:allf=t+u" "${enc[@]}" -c:a aac -b:a 128k -shortest "$fx/strips/$name.part.mov"
  if ((secs > part)); then
    local k
    for ((k = 0; k < secs / part; k++)); do echo "file '$name.part.mov'"; done >"$fx/strips/$name.list"
    ffmpeg -hide_banner -nostdin -v error -y -f concat -safe 0 -i "$fx/strips/$name.list" -c copy "$fx/strips/$name.tmp.mov"
    rm -f "$fx/strips/$name.part.mov" "$fx/strips/$name.list"
  else
    mv "$fx/strips/$name.part.mov" "$fx/strips/$name.tmp.mov"
  fi
  mv "$fx/strips/$name.tmp.mov" "$fx/strips/$name.mov"
}
declare -A sets=(
  [copies]="q1 q2 q3"
  [asis]="p1 p2 p3"
  [mixed]="q1 p1 m1"
  [one]="m1"
  [hevc]="h1 h2 h3"
)
if [[ $mode == stage ]]; then
  for k in 1 2 3; do
    staged "q$k" 1440 2560 20000 h264
    staged "p$k" 1080 1920 16000 h264
    staged "h$k" 1080 1920 8000 hevc
  done
  staged m1 900 1600 10000 h264
  staged l1 1920 1080 16000 h264
  staged l2 1920 1080 16000 h264
elif [[ $mode == indicator && -n ${EXPORTING:-}${CELLS:-}${PHOTOS:-} ]]; then
  for k in 1 2 3; do staged "p$k" 1080 1920 16000 h264; done
elif [[ $mode == strips ]]; then
  portrait g1 6 1
  portrait g2 6 2
  portrait g10 20 10
  portrait long 600 1
elif [[ $mode == playback ]]; then
  for k in 8 16 24 32 46 60; do coded "p$k" 1080 1920 30 $((k * 1000)) h264; done
  for k in 16 30 46; do coded "p${k}at60" 1080 1920 60 $((k * 1000)) h264; done
  for k in 8 16 30; do coded "hp$k" 1080 1920 30 $((k * 1000)) hevc; done
  coded hp20at60 1080 1920 60 20000 hevc
  coded l720 720 1280 30 8000 h264
  coded l720at60 720 1280 60 12000 h264
  coded l720m24 720 1280 30 24000 h264
elif [[ $mode != first-run && $mode != indicator ]]; then
  mkdir -p "$fx"
  clip a1 1920 1080 30 10 h264 17000
  clip a2 1920 1080 30 8 h264 17000
  clip a3 1920 1080 30 10 h264 17000
  clip a4 1920 1080 30 6 h264 17000
  clip m720 1280 720 30 10 h264 8000
  clip p46 1080 1920 30 10 h264 46000
  clip k1 3840 2160 30 10 h264 50000
  clip k2 3840 2160 30 8 h264 50000
  clip turned1 1920 1080 30 10 hevc 15000 90
  clip turned2 3840 2160 30 6 hevc 30000 90
  clip turned4k 3840 2160 30 8 h264 50000 90
  hlg hlg1 8
  hlg hlg2 6
fi
# FIXTURES_ONLY=1: the mode's movies made, nothing run (slot-look.mjs uses the stage movies).
[[ -n ${FIXTURES_ONLY:-} ]] && exit 0
# The returning user's library, and the movies of an import.
stored=(a1 a2 a3 a4 m720 p46 k1 hlg1 turned1 turned4k)
dropped=(hlg1 hlg2 turned1 turned2 turned4k k1 k2)
# The movies of the list (from FIXTURES, or the folder `from` names) in a home, where the file
# server serves them (hard links: the file server resolves symbolic links and serves only what
# lies inside its folders).
movies() {
  local home=$1; shift
  mkdir -p "$home/Videos"
  local paths=() name
  for name in "$@"; do
    ln -f "${from:-$fx}/$name.mov" "$home/Videos/$name.mov" 2>/dev/null || cp "${from:-$fx}/$name.mov" "$home/Videos/$name.mov"
    paths+=("\"$home/Videos/$name.mov\"")
  done
  (IFS=,; echo "[${paths[*]}]")
}

# launch HOME LINE [GRAB_DIR]: one run of the shell in HOME, given LINE; the report in $work/report.
launch() {
  local home=$1 line=$2 shots=${3:-}
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
  local xvfb=$!
  while [[ ! -s $work/display ]]; do sleep 0.05; done
  local display=:$(cat "$work/display")
  : >"$work/display"
  echo "$display" >"$work/current-display"
  start=$(date +%s%3N)
  # With `go` set, a second line follows once that file exists (the bench is ready).
  {
    echo "$line"
    if [[ -n ${go:-} ]]; then
      for ((w = 0; w < 6000; w++)); do [[ -e $go ]] && break; sleep 0.05; done
      echo go
    fi
  } | env -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR -u WAYLAND_DISPLAY \
    HOME="$home" TMPDIR="$home" NO_AT_BRIDGE=1 DISPLAY="$display" https_proxy=http://127.0.0.1:9 \
    "$work/app/pantile" "${PROBE:-$here/startup-probe.js}" >"$work/report" 2>"${SHELL_LOG:-/dev/null}" &
  local shell=$! n=0 sampler= watchdog=
  # With `cpu` set, the page's process's processor time is noted there meanwhile.
  if [[ -n ${cpu:-} ]]; then
    node "$here/stage-grab.mjs" cpu "$shell" "$cpu" "$xvfb" &
    sampler=$!
  fi
  # With `limit` set, a run still going after that many seconds is ended, saying what the
  # page's main thread waits on (the web view's process, a child of the shell).
  if [[ -n ${limit:-} ]]; then
    (
      trap 'kill "$nap" 2>/dev/null; exit 0' TERM
      sleep "$limit" &
      nap=$!
      wait "$nap"
      kill -0 "$shell" 2>/dev/null || exit 0
      for page in $(pgrep -P "$shell" -x WebKitWebProces); do
        echo "  run ended after ${limit} s: the page's main thread is $(cut -d' ' -f3 "/proc/$page/stat") in $(cat "/proc/$page/wchan")" >&2
      done
      kill -9 "$shell"
    ) &
    watchdog=$!
  fi
  while [[ -n $shots ]] && kill -0 "$shell" 2>/dev/null && ((n < 100)); do
    import -display "$display" -window root "$shots/$(printf %03d $n).png" 2>/dev/null || true
    n=$((n + 1))
  done
  wait "$shell" || true
  if [[ -n $watchdog ]]; then kill "$watchdog" 2>/dev/null || true; wait "$watchdog" 2>/dev/null || true; fi
  if [[ -n $sampler ]]; then kill "$sampler" 2>/dev/null || true; wait "$sampler" 2>/dev/null || true; fi
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}

# report FIELDS...: the report's moments as ms from the launch, tab-separated (JS expressions
# over r, the report, shell, the shell's marks, and at(), ms from the launch).
report() {
  node -e '
    const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]);
    const t0 = Number(process.argv[2]);
    const shell = Object.fromEntries((r.shell || []).map((m) => [m.name, m.ms]));
    const at = (v) => (v ? Math.round(v - t0) : "-");
    if (r.error) console.error("  probe:", r.error);
    console.log(process.argv.slice(3).map((f) => eval(f)).join("\t"));
    if (process.env.STALLS) console.error("  page busy (start ms, length ms):", r.seen.stalls.map(([t, d]) => `${Math.round(t - t0)}+${d}`).join(" "));
  ' "$work/report" "$start" "$@"
}

# With BUSY=1, one busy loop per processor until the bench ends.
busy_loops() {
  busy=()
  if [[ ${BUSY:-0} == 1 ]]; then
    for ((b = 0; b < $(nproc); b++)); do (while :; do :; done) & busy+=($!); done
    trap 'kill "${busy[@]}" 2>/dev/null; rm -rf "$work"' EXIT
  fi
  return 0
}

rows=$work/rows
case $mode in
first-run)
  printf 'run\tmain\tgtk\tview\twindow\tcommit\tparsed\trender\tguide\tpainted\tservice\tlightest\n'
  for ((i = 1; i <= runs; i++)); do
    home=$work/home-$i
    shots=
    if [[ ${GRAB:-0} == 1 ]]; then shots=$work/shots-$i; mkdir -p "$shots"; fi
    mkdir -p "$home"
    launch "$home" '{"mode":"first-run"}' "$shots"
    lightest=0
    for shot in ${shots:+"$shots"/*.png}; do
      [[ -f $shot ]] || continue
      # The brightest row of the grab, as a mean level: a light frame lights whole rows.
      level=$(convert "$shot" -colorspace gray -scale "1x1000!" -format '%[fx:int(255*maxima)]' info: 2>/dev/null || echo 0)
      ((level > lightest)) && lightest=$level
    done
    report "$i" 'at(shell.main)' 'at(shell.gtk)' 'at(shell["web-view"])' 'at(shell["window-shown"])' 'at(shell["load-committed"])' \
      'at(r.domContentLoaded)' 'at(r.seen.firstRender)' 'at(r.seen.guide)' 'at(r.paints["first-contentful-paint"])' \
      'at(r.seen.serviceAnswer)' "$lightest" | tee -a "$rows"
  done
  ;;
import)
  printf 'run\trender\tservice\tdropped\tpreviews\tlast card\tdone\t(each card: thumbnail, ms from the drop)\n'
  for ((i = 1; i <= runs; i++)); do
    home=$work/home-$i
    mkdir -p "$home"
    launch "$home" "{\"mode\":\"import\",\"paths\":$(movies "$home" "${dropped[@]}")}"
    report "$i" 'at(r.seen.firstRender)' 'at(r.seen.serviceAnswer)' 'at(r.seen.dropped)' 'Math.round(r.seen.lastPreview - r.seen.dropped)' \
      'Math.round(Math.max(...Object.values(r.seen.thumbs)) - r.seen.dropped)' 'Math.round(r.seen.imported - r.seen.dropped)' \
      'Object.entries(r.seen.thumbs).map(([n, t]) => `${n} ${Math.round(t - r.seen.dropped)}`).join(", ")' | tee -a "$rows"
  done
  ;;
returning)
  # HOME_KEPT names a home to keep and use again (seeded when new).
  home=${HOME_KEPT:-$work/home}
  if [[ ! -d $home/Videos ]]; then
    mkdir -p "$home"
    echo "seeding: ${#stored[@]} clips imported into a fresh home (untimed)"
    launch "$home" "{\"mode\":\"import\",\"paths\":$(movies "$home" "${stored[@]}")}"
    report 0 '"import done after " + Math.round(r.seen.imported - r.seen.dropped) + " ms; thumbnails: " + JSON.stringify(Object.keys(r.seen.thumbs))'
  fi
  printf 'run\trender\tservice\tpreviews\tthumbs\t(placed: name picture strip timeline, ms from the press)\n'
  for ((i = 1; i <= runs; i++)); do
    launch "$home" '{"mode":"returning","place":["a1.mov","k1.mov","p46.mov"]}'
    report "$i" 'at(r.seen.firstRender)' 'at(r.seen.serviceAnswer)' 'at(r.seen.lastPreview)' 'at(r.seen.allThumbs)' \
      '(r.placed || []).map((p) => `${p.name} ${p.picture ?? "-"} ${p.strip ?? "-"} ${p.timeline ?? "-"}`).join(", ")' | tee -a "$rows"
  done
  ;;
playback)
  # ONE and THREE name other lists of the movies above.
  read -ra one <<<"${ONE:-p8 p16 p24 p32 p46 p60 hp8 hp16 hp30 l720 l720m24 p16at60 p30at60 p46at60 hp20at60 l720at60}"
  read -ra three <<<"${THREE:-p8 p16 p24 hp8 l720 l720m24 l720at60}"
  home=$work/home
  mkdir -p "$home"
  plays=$(from=$fx/play movies "$home" "${one[@]}" "${three[@]}" | node -e '
    const paths = JSON.parse(require("fs").readFileSync(0, "utf8"));
    const one = Number(process.argv[1]);
    console.log(JSON.stringify(paths.map((p, i) => [p, i < one ? 1 : 3])));' "${#one[@]}")
  # The window is centred on the 1600 × 1000 screen; the elements stand at 300,80 of the page.
  x=$(((1600 - 1280) / 2 + 300)) y=$(((1000 - 820) / 2 + 80))
  printf 'run\tmovie\telements\tframes/s\tof\tmedia rate\tbackward\tlongest held ms\tpage: main thread / processors\n'
  for ((i = 1; i <= runs; i++)); do
    grabs=$work/grabs-$i
    # The grabber starts once the display is up, before the shell.
    rm -f "$work/current-display"
    (
      while [[ ! -s $work/current-display ]]; do sleep 0.05; done
      exec node -e '
        const { spawn } = require("child_process");
        const fs = require("fs");
        const [display, x, y, out] = process.argv.slice(1);
        const size = 620 * 12;
        const file = fs.openSync(out, "w");
        const grab = spawn("ffmpeg", ["-hide_banner", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60",
          "-video_size", "620x12", "-i", `${display}+${x},${y}`, "-f", "rawvideo", "-pix_fmt", "gray", "-"], { stdio: ["ignore", "pipe", "inherit"] });
        let pending = Buffer.alloc(0);
        grab.stdout.on("data", (data) => {
          pending = Buffer.concat([pending, data]);
          while (pending.length >= size) {
            const stamp = Buffer.alloc(8);
            stamp.writeDoubleLE(Date.now());
            fs.writeSync(file, stamp);
            fs.writeSync(file, pending.subarray(0, size));
            pending = pending.subarray(size);
          }
        });
        grab.on("exit", () => process.exit(0));
        process.on("SIGTERM", () => grab.kill("SIGTERM"));' "$(cat "$work/current-display")" "$x" "$y" "$grabs"
    ) &
    grabber=$!
    cpu=$work/cpu-$i launch "$home" "{\"mode\":\"playback\",\"seconds\":4,\"runs\":$plays}"
    kill "$grabber" 2>/dev/null || true
    wait "$grabber" 2>/dev/null || true
    node --input-type=module -e '
      import { busy, readCpu } from "'"$here"'/stage-grab.mjs";'"
      const require = (await import('node:module')).createRequire(import.meta.url);"'
      const fs = require("fs");
      const [grabs, report, run, cpuFile] = process.argv.slice(1);
      const samples = readCpu(cpuFile);
      const r = JSON.parse(fs.readFileSync(report, "utf8").split("\n")[0]);
      if (r.error) console.error("  probe:", r.error);
      if (r.screenX !== 160 || r.screenY !== 90) console.error(`  the window stood at ${r.screenX},${r.screenY}, not 160,90: the grabs missed`);
      const data = fs.readFileSync(grabs);
      const size = 620 * 12;
      const frames = [];
      for (let o = 0; o + 8 + size <= data.length; o += 8 + size) frames.push({ t: data.readDoubleLE(o), px: data.subarray(o + 8, o + 8 + size) });
      for (const s of r.segments) {
        const scale = 200 / s.width;
        const fps = /at60/.test(s.name) ? 60 : 30;
        const each = [];
        for (let i = 0; i < s.copies; i += 1) {
          // The first 300 ms are the start of playback, not its pace.
          const codes = frames.filter((f) => f.t > s.start + 300 && f.t < s.end).map((f) => {
            let n = 0;
            for (let k = 0; k < 9; k += 1) if (f.px[Math.round(20 * scale) * 620 + Math.round(i * 204 + (k + 0.5) * 40 * scale)] > 128) n |= 1 << k;
            return [f.t, n];
          });
          if (codes.length < 2) continue;
          let back = 0, held = 0, since = codes[0][0];
          for (let j = 1; j < codes.length; j += 1) {
            if (codes[j][1] === codes[j - 1][1]) continue;
            held = Math.max(held, codes[j][0] - since);
            since = codes[j][0];
            if (codes[j][1] < codes[j - 1][1]) back += 1;
          }
          held = Math.max(held, codes[codes.length - 1][0] - since);
          const span = (codes[codes.length - 1][0] - codes[0][0]) / 1000;
          each.push({ shown: new Set(codes.map((c) => c[1])).size / span, rate: (codes[codes.length - 1][1] - codes[0][1]) / fps / span, back, held });
        }
        if (!each.length) { console.log([run, s.name, s.copies, "-"].join("\t")); continue; }
        const worst = each.reduce((a, b) => (b.shown < a.shown ? b : a));
        const b = busy(samples, s.start + 300, s.end);
        console.log([run, s.name, s.copies, worst.shown.toFixed(1), fps, Math.min(...each.map((e) => e.rate)).toFixed(2),
          Math.max(...each.map((e) => e.back)), Math.round(Math.max(...each.map((e) => e.held))),
          b ? `${Math.round(b.main * 100)} % / ${b.all.toFixed(1)}` : "-"].join("\t"));
      }' "$grabs" "$work/report" "$i" "$work/cpu-$i"
  done
  exit 0
  ;;
stage)
  busy_loops
  printf 'set\trun\tload\tpass\tmoved ms (first / last cell)\tlongest still ms\tlargest step ms\tapart (frames: median / 90 %% / most)\tframes/s\tplayed ms\tplayhead ahead ms (median / most)\tpage: main thread / processors / shell tree\twaits\tcopies answered\n'
  for set in ${SETS:-mixed one}; do
    for ((i = 1; i <= runs; i++)); do
      home=$work/home-$set-$i
      mkdir -p "$home"
      go=$work/go-$set-$i codes=$work/codes-$set-$i cpu=$work/cpu-$set-$i limit=${LIMIT:-600}
      rm -f "$work/current-display" "$work/report"
      (
        while [[ ! -s $work/current-display ]]; do sleep 0.05; done
        exec node "$here/stage-grab.mjs" grab "$(cat "$work/current-display")" "$work/report" "$go" "$codes"
      ) &
      grabber=$!
      load=$(cut -d' ' -f1 /proc/loadavg)
      copying=()
      for ((k = 1; k <= ${COPYING:-0}; k++)); do
        mkdir -p "$home/Copying"
        ln -f "$fx/stage/q1.mov" "$home/Copying/c$k.mov"
        copying+=("\"$home/Copying/c$k.mov\"")
      done
      # shellcheck disable=SC2086
      from=$fx/stage launch "$home" "{\"mode\":\"stage\",\"duration\":5000,\"paths\":$(from=$fx/stage movies "$home" ${sets[$set]}),\"copying\":[$(IFS=,; echo "${copying[*]}")]}"
      kill "$grabber" 2>/dev/null || true
      wait "$grabber" 2>/dev/null || true
      node "$here/stage-grab.mjs" judge "$codes" "$work/report" "$set	$i	$load" "$cpu"
      # KEEP names a folder for each run's report and grabbed numbers.
      if [[ -n ${KEEP:-} ]]; then mkdir -p "$KEEP" && cp "$work/report" "$KEEP/report-$set-$i" && cp "$codes" "$KEEP/codes-$set-$i" && cp "$cpu" "$KEEP/cpu-$set-$i"; fi
      go= cpu= limit=
    done
  done
  exit 0
  ;;
indicator)
  # The import indicator moving alone for MEASURE seconds (default 15): processors used by the shell's
  # whole tree, the page's process, its main thread (a share of one) and the X server; with
  # THREADS=1 each thread's share after the row (the busiest first).
  printf 'run\tload\tseconds\tshell tree\tpage process\tpage main thread\tX server\n'
  for ((i = 1; i <= runs; i++)); do
    home=$work/home-$i
    mkdir -p "$home"
    cpu=$work/cpu-$i
    load=$(cut -d' ' -f1 /proc/loadavg)
    movie=$home/Videos/held.mov
    mkdir -p "$home/Videos" "$home/Exports"
    if [[ -n ${EXPORTING:-} ]]; then
      movie=$home/Videos/clip.mov
      ln -f "$fx/stage/p1.mov" "$movie"
    fi
    cells=
    if [[ -n ${CELLS:-}${PHOTOS:-} ]]; then
      for k in 1 2 3; do ln -f "$fx/stage/p$k.mov" "$home/Videos/c$k.mov"; done
      cells="\"$home/Videos/c1.mov\",\"$home/Videos/c2.mov\",\"$home/Videos/c3.mov\""
    fi
    flag() { [[ -n $1 ]] && echo true || echo false; }
    inject=$(node -e 'process.stdout.write(JSON.stringify(process.argv[1]))' "${INJECT:-}")
    gl=
    if [[ -n ${GL:-} ]]; then
      # Once the page says it measures, its process's GL calls are counted over the same span.
      rm -f "$work/gl"
      (
        for ((w = 0; w < 6000; w++)); do grep -qs '"measuring"' "$work/report" && break; sleep 0.1; done
        page=$(pgrep -P "$(pgrep -f -o "^$work/app/pantile")" -x WebKitWebProces | head -1)
        exec perf stat -x, -e 'probe_libGLESv2:glReadPixels,probe_libGLESv2:glDrawArrays,probe_libGLESv2:glBindFramebuffer' -p "$page" -o "$work/gl" -- sleep "${MEASURE:-15}"
      ) &
      gl=$!
    fi
    launch "$home" "{\"mode\":\"indicator\",\"seconds\":${MEASURE:-15},\"rest\":$(flag "${REST:-}"),\"exporting\":$(flag "${EXPORTING:-}"),\"ready\":$(flag "${READY:-}"),\"photos\":$(flag "${PHOTOS:-}"),\"cells\":[$cells],\"inject\":$inject,\"gl\":$(flag "${GL:-}"),\"folder\":\"$home/Exports\",\"paths\":[\"$movie\"]}"
    cpu=
    [[ -n $gl ]] && wait "$gl"
    node --input-type=module -e '
      import { busy, readCpu, threadsBusy } from "'"$here"'/stage-grab.mjs";'"
      const require = (await import('node:module')).createRequire(import.meta.url);"'
      const fs = require("fs");
      const [report, run, load, cpuFile] = process.argv.slice(1);
      const r = JSON.parse(fs.readFileSync(report, "utf8").split("\n").find((l) => l.includes("\"startup\"")) ?? "{}");
      if (r.error || !r.from) { console.log([run, load, "-", r.error ?? "no report"].join("\t")); process.exit(0); }
      if (!r.busy || (!r.held && !process.env.REST && !process.env.EXPORTING && !process.env.PHOTOS))
        console.error(process.env.PHOTOS ? "  the export dialog did not wait throughout" : process.env.REST ? "  the window was not at rest" : `  the import was not held busy throughout (${r.held} requests held)`);
      const b = busy(readCpu(cpuFile), r.from, r.to);
      const f = (v) => (v == null ? "-" : v.toFixed(2));
      console.log([run, load, ((r.to - r.from) / 1000).toFixed(1), f(b?.tree), f(b?.all), f(b?.main), f(b?.x)].join("\t"));
      if (process.env.THREADS) for (const [name, p] of threadsBusy(`${cpuFile}.threads`, [[r.from, r.to]])) console.log(`\t\t${name}\t${p.toFixed(2)}`);
      if (process.env.EXPORTING) console.log(`\t\tthe export view changed ${r.changes} times`);
      if (process.env.GL) {
        const counts = Object.fromEntries(fs.readFileSync(cpuFile.replace(/cpu-[^/]*$/, "gl"), "utf8").split("\n").filter((l) => l.includes("probe_")).map((l) => [l.split(",")[2].replace(/^.*:/, ""), Number(l.split(",")[0])]));
        const frames = counts.glReadPixels, span = (r.to - r.from) / 1000;
        if (!frames) console.log("\t\tno frame composited");
        else console.log(`\t\tframes/s ${(frames / span).toFixed(1)}, a frame: ${(counts.glDrawArrays / frames).toFixed(1)} draws, ${(counts.glBindFramebuffer / frames).toFixed(1)} framebuffer switches, ${((1000 * (b?.all ?? 0) * span) / frames).toFixed(0)} ms of the page process`);
      }
    ' "$work/report" "$i" "$load" "$work/cpu-$i"
  done
  exit 0
  ;;
strips)
  busy_loops
  printf 'clip\trun\tload\tpicture\tstrip: first / tenth\ttimeline: first / 24th\tpass (frames/s)\thidden video: given / first frame\tstrip seeks: n, sum, median / longest ms\ttimeline seeks\tstrip frame kB: median / most\ttiming changes (each: most placeholders, cells right at once, ms until whole, frames drawn)\treference: the strip alone, load + seeks ms\n'
  for name in ${CLIPS:-g1 g2 g10 long}; do
    for ((i = 1; i <= runs; i++)); do
      home=$work/home-$name-$i
      mkdir -p "$home"
      load=$(cut -d' ' -f1 /proc/loadavg)
      from=$fx/strips launch "$home" "{\"mode\":\"strips\",\"changeTo\":5000,\"paths\":$(from=$fx/strips movies "$home" "$name")}"
      if [[ -n ${KEEP:-} ]]; then mkdir -p "$KEEP" && cp "$work/report" "$KEEP/report-$name-$i"; fi
      node -e '
        const r = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8").split("\n")[0]);
        if (r.error) console.error("  probe:", r.error);
        // Each seek of the hidden videos, ms from the seek to "seeked", by the size of the frame
        // drawn after it (80x56 the film strip, 160x90 the timeline).
        const seeks = (traced) => {
          const open = new Map(), took = [];
          for (const [t, id, what, value] of traced) {
            if (what === "seek") open.set(id, t);
            else if (what === "seeked" && open.has(id)) { took.push({ ms: t - open.get(id) }); open.delete(id); }
            else if (what === "drawn") for (const s of took) s.size ??= value;
          }
          return (size) => {
            const ms = took.filter((s) => s.size === size).map((s) => s.ms).sort((a, b) => a - b);
            return ms.length ? `${ms.length}, ${ms.reduce((a, b) => a + b, 0)}, ${ms[Math.floor(ms.length / 2)]} / ${ms[ms.length - 1]}` : "-";
          };
        };
        const nth = (list, n) => list[n - 1] ?? "-";
        for (const p of r.placed || []) {
          const first = (what) => p.traced.find((e) => e[2] === what)?.[0] ?? "-";
          const start = p.pass.find(([, s]) => s === "playing")?.[0];
          const end = p.pass.find(([t, s]) => start !== undefined && t > start && s !== "playing")?.[0];
          // The frames a second the player showed during the pass, by its own count.
          const during = (p.frames || []).filter(([t]) => start !== undefined && end !== undefined && t >= start && t < end);
          const rate = during.length > 1 ? ((during[during.length - 1][2] - during[0][2]) / ((during[during.length - 1][0] - during[0][0]) / 1000)).toFixed(1) : "-";
          const placed = seeks(p.traced);
          const changes = (p.changes || []).map((c) => `${c.what}: ${c.blank}, ${c.atOnce}, ${c.whole ?? "-"}, ${c.drawn}`).join("; ");
          // The strip frames as data URLs, kB: median / largest.
          const sizes = p.traced.filter((e) => e[2] === "drawn" && e[3] === "80x56" && e[4]).map((e) => e[4]).sort((a, b) => a - b);
          const kB = sizes.length ? `${(sizes[Math.floor(sizes.length / 2)] / 1000).toFixed(1)} / ${(sizes[sizes.length - 1] / 1000).toFixed(1)}` : "-";
          console.log([p.name, process.argv[2], process.argv[3], p.picture ?? "-", `${nth(p.strip, 1)} / ${nth(p.strip, 10)}`,
            `${nth(p.timeline, 1)} / ${nth(p.timeline, 24)}`, start === undefined ? "-" : `${start}-${end ?? "?"} (${rate})`,
            `${first("src")} / ${first("loadeddata")}`, placed("80x56"), placed("160x90"), kB, changes || "-",
            p.alone ? `${p.alone.total}: ${p.alone.load} + ${p.alone.seeks.reduce((a, b) => a + b, 0)} (median ${[...p.alone.seeks].sort((a, b) => a - b)[Math.floor(p.alone.seeks.length / 2)]})` : "-"].join("\t"));
        }' "$work/report" "$i" "$load"
    done
  done
  exit 0
  ;;
*)
  echo "unknown MODE $mode" >&2
  exit 2
  ;;
esac
node -e '
  const rows = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map((l) => l.split("\t").map(Number));
  const med = (c) => { const v = rows.map((r) => r[c]).filter(Number.isFinite).sort((a, b) => a - b); return v.length ? v[Math.floor(v.length / 2)] : "-"; };
  console.log(["median", ...rows[0].slice(1).map((_, c) => med(c + 1))].join("\t"));' "$rows"
