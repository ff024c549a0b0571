// The first stage pass after a clip is dropped onto a filled cell, read off the real window:
// the test build of the shell under Xvfb, driven with X input (xdotool) by pass-drop-probe.js,
// the three stacked cells grabbed off the screen at 60 Hz and each cell's frame number read
// off them (the stage movies of startup-bench.sh carry it at their centre).
//
//   node bench/pass-drop.mjs BUILD_DIR [--runs 3] [--rounds 2] [--cells m1,p2,p3] [--drop p1]
//                             [--shell PATH] [--loops N] [--keep DIR] [--from DIR]
//                             [--space-after MS [--space-again MS] [--focus drag|script]]
//
// Per run, one window: the cells filled with --cells (the Live duration 3 s, so each cell's
// window is its frames 0-89), then --rounds rounds: Space, and while that pass plays the
// --drop movie (a 1080 × 1920 H.264 clip at 16 Mbit/s with AAC, a phone's rate; a new name each
// round) dropped on the window and its card dragged onto the middle cell as soon as it shows;
// the pass the change starts is the first with the new clip; then Space once more at rest.
// Per pass:
// - the first with the new clip: ms from the card's release until the pass began ("playing")
//   and until every cell moved; the longest the whole stage stood still once moving (no cell
//   showed a new frame) until the last cell reached its window's end; how far apart the cells
//   stood (frames: 90 % / most) from 0.3 s after they moved, and how far the new cell stood
//   from the others (most behind / most ahead); frames shown outside a cell's window (above 89)
//   from the pass's start until the stage rests; how long it played;
// - Space at rest: the same, from the press;
// - for both: each cell's last frame before the settle began, and how long the whole stage had
//   stood on that picture by then; after the drag, what had the keyboard.
// With --space-after, Space is pressed that many ms after the release (and again at
// --space-again), the keyboard where the drag left it (--focus script: given to the stage by
// script, for a build that left it on the card); the row says how long from the first press
// until every cell moved.
// --loops N runs N busy loops beside it (pin them and the window with taskset on the bench
// itself: `taskset -c 2-7 node bench/pass-drop.mjs ...`); --shell another build's test shell
// (a before figure); --keep DIR keeps each run's marks and grabs, --from DIR judges them again.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { grabSquares } from "./stage-grab.mjs";
import { commandLine, endLaunch, launchFolder, probeReports, run, shellEnv, startXvfb } from "./window-tools.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { args: argv, option, build } = commandLine();
const runs = Number(option("runs", "3"));
const rounds = Number(option("rounds", "2"));
const cellClips = option("cells", "m1,p2,p3").split(",");
const dropClip = option("drop", "p1");
const spaceAfter = option("space-after", null);
const spaceAgain = option("space-again", null);
const focusBy = option("focus", "drag");
const shell = path.resolve(option("shell", path.join(build, "shell/pantile-probe")));
const kestrel = path.join(build, "Tessel.app/Contents/MacOS/kestrel");
const fixtures = path.join(process.env.FIXTURES || "/tmp/tessel-bench-fixtures", "stage");
const keep = option("keep", "");
const from = option("from", "");
const sizes = { p1: [1080, 1920], p2: [1080, 1920], p3: [1080, 1920], m1: [900, 1600], q1: [1440, 2560], h1: [1080, 1920] };
const keyFrame = 45;
const windowFrames = 90;

if (!from) {
  for (const file of [shell, kestrel]) {
    if (!fs.existsSync(file)) {
      console.error(`no ${file} (build the bundle and the tests)`);
      process.exit(2);
    }
  }
  if ([...cellClips, dropClip].some((c) => !fs.existsSync(path.join(fixtures, `${c}.mov`)))) {
    console.error("making the stage movies (startup-bench.sh)...");
    const made = await run("bash", [path.join(here, "startup-bench.sh"), build], { env: { ...process.env, MODE: "stage", FIXTURES_ONLY: "1" }, timeoutMs: 1_800_000 });
    if (made.code !== 0) throw new Error(`startup-bench.sh: ${made.stderr}`);
  }
}

const busy = [];
for (let i = 0; i < Number(option("loops", "0")); i += 1) busy.push(spawn("bash", ["-c", "while :; do :; done"], { stdio: "ignore" }));
const stopBusy = () => busy.forEach((b) => b.kill("SIGKILL"));
process.on("exit", stopBusy);

/** One window: its rounds' marks, with the grabs of each ([ms, code per cell]). */
async function launch(index) {
  const { root, home, pantile } = launchFolder("tessel-pass-drop-", shell, kestrel);
  const link = (clip, name) => {
    const to = path.join(home, "Videos", name);
    fs.linkSync(path.join(fixtures, `${clip}.mov`), to);
    return to;
  };
  const movies = cellClips.map((c) => link(c, `${c}.mov`));
  const drops = Array.from({ length: rounds }, (_, k) => link(dropClip, `dropped-${k + 1}.mov`));
  const warm = link(cellClips.includes("q1") ? "h1" : "q1", "warm-up.mov");
  const sizeOf = Object.fromEntries(cellClips.map((c) => [`${c}.mov`, { width: sizes[c][0], height: sizes[c][1] }]));
  // Larger than the other benches' screen: the window fills it, so the stacked cells are tall
  // enough that a selected cell's action bar lies clear of the frame number.
  const { xvfb, display } = await startXvfb("1920x1280x24");
  const env = shellEnv(home, display);
  const xenv = { ...process.env, DISPLAY: display };
  const child = spawn(pantile, [path.join(here, "pass-drop-probe.js")], { env, stdio: ["pipe", "pipe", "pipe"] });
  child.stderr.pipe(fs.createWriteStream(path.join(root, "shell.log")));
  child.stdin.write(
    JSON.stringify({ movies, drops, warm, sizes: sizeOf, spaceAfter: spaceAfter && Number(spaceAfter), spaceAgain: spaceAgain && Number(spaceAgain), focus: focusBy }) + "\n",
  );
  const answer = (line) => child.stdin.write(line + "\n");
  const results = [];
  let grabber = null;
  let grabs = [];
  const reports = probeReports(child);
  const limit = setTimeout(() => child.kill("SIGKILL"), 900_000);
  await run("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Tessel$", "windowmove", "--sync", "%1", "0", "0", "windowsize", "--sync", "%1", "1920", "1280", "windowfocus", "--sync", "%1"], { env: xenv });
  for await (const r of reports) {
    if (r.kind === "input") {
      await run("xdotool", r.args, { env: xenv });
      answer("ok");
    } else if (r.kind === "geometry") {
      if (process.env.SHOT) await run("ffmpeg", ["-v", "error", "-y", "-f", "x11grab", "-video_size", "1920x1280", "-i", display, "-frames:v", "1", process.env.SHOT], { env: xenv });
      let first;
      const started = new Promise((resolve) => (first = resolve));
      grabber = grabSquares(display, r, (t, codes) => {
        grabs.push([t, ...codes]);
        first();
      });
      await started;
      answer("ok");
    } else if (r.kind === "round") {
      const t0 = r.marks[0]?.[0] ?? 0;
      results.push({ ...r, load: load(), grabs: grabs.filter(([t]) => t >= t0 - 200) });
      grabs = [];
      answer("ok");
    } else if (r.kind === "error") {
      console.error(`  run ${index}: ${r.message}`);
    }
  }
  clearTimeout(limit);
  grabber?.kill("SIGTERM");
  xvfb.kill();
  endLaunch(root, keep, index, results);
  return results;
}

const load = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");

/**
 * A grab taken while the web view draws a new frame can read a number made of both frames'
 * squares: a reading outside its neighbours' numbers, where those are at most three frames
 * apart and in order, is dropped (-1).
 */
function untorn(grabs) {
  const out = grabs.map((g) => [...g]);
  for (let i = 1; i < (out[0]?.length ?? 0); i += 1) {
    for (let k = 1; k + 1 < out.length; k += 1) {
      const [a, n, b] = [out[k - 1][i], out[k][i], out[k + 1][i]];
      if (a >= 0 && n >= 0 && a <= b && b - a <= 3 && (n < a || n > b)) out[k][i] = -1;
    }
  }
  return out;
}

const quantile = (values, q) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.min(v.length - 1, Math.floor(q * v.length))] : NaN;
};

/**
 * One pass over [from, end] (`end` its last "playing"; the grabs until `after` for frames
 * outside the windows): when every cell moved (showed a frame of the pass other than its start
 * frame and the key frame, and frame numbers go on from there), the whole stage's longest
 * stand, how far apart the cells stood, the new cell against the others, frames outside.
 */
function passFigures(grabs, from, end, after) {
  const within = grabs.filter(([t]) => t >= from && t <= end);
  // Moving: each cell's first reading of 1-30 that the next reading follows on from.
  const movedAt = [0, 1, 2].map((i) => {
    // Moving: a frame past the start whose next different reading follows it by one to three
    // frames (a card's stand-in picture can read as a frame number, but does not go on).
    for (let k = 0; k + 1 < within.length; k += 1) {
      const n = within[k][1 + i];
      if (n < 1 || n > 30 || n === keyFrame) continue;
      const next = within.slice(k + 1).find((g) => g[1 + i] !== n);
      if (next && next[1 + i] > n && next[1 + i] - n <= 3) return within[k][0];
    }
    return Infinity;
  });
  const moved = Math.max(...movedAt);
  let stand = 0;
  let apart = [];
  const newAgainst = [];
  if (Number.isFinite(moved)) {
    // Until the last cell reached its window's last frames.
    let last = moved;
    let prev = null;
    for (const g of within) {
      if (g[0] < moved) continue;
      const codes = g.slice(1);
      if (codes.some((c) => c < 0)) continue;
      if (Math.min(...codes) >= windowFrames - 3) break;
      if (prev && codes.some((c, i) => c !== prev[i])) {
        stand = Math.max(stand, g[0] - last);
        last = g[0];
      }
      prev = codes;
      if (g[0] >= moved + 300) {
        apart.push(Math.max(...codes) - Math.min(...codes));
        newAgainst.push(codes[1] - Math.max(codes[0], codes[2]), codes[1] - Math.min(codes[0], codes[2]));
      }
    }
  }
  const outside = grabs.filter(([t]) => t >= from && t <= after).flatMap((g) => g.slice(1).filter((c) => c >= windowFrames && c <= 300));
  return {
    movedMs: Number.isFinite(moved) ? moved - from : NaN,
    stand,
    apart: apart.length ? `${quantile(apart, 0.9)} / ${Math.max(...apart)}` : "-",
    newCell: newAgainst.length ? `${Math.min(...newAgainst)} / ${Math.max(...newAgainst)}` : "-",
    outside: outside.length ? `${outside.length} (up to ${Math.max(...outside)})` : "0",
  };
}

/**
 * How long after the page was told of a frame the grabs show it: the screen's own delay (the
 * web view's compositing, the X server, the grabber), read off the new cell's frames. A frame's
 * told time runs ahead of the frame shown by the movie's reordering delay, learnt as the page
 * learns it (the frame it presents after a seek, against the seek's target). The page's marks
 * are moved on by this much before they are set against the grabs.
 */
function screenDelay(r, grabs) {
  const seeked = r.marks.filter(([, w, d]) => w === "event" && String(d).startsWith("seeked "));
  let lead = 0;
  for (const [t, , d] of seeked) {
    const after = r.presented.find(([at]) => at >= t);
    if (after) {
      lead = Math.max(0, after[1] - Number(d.split(" ")[1]));
      break;
    }
  }
  const delays = [];
  for (const [at, ms] of r.presented) {
    const frame = Math.round((ms - lead) / (1000 / 30));
    const seen = grabs.find(([t, , middle]) => t >= at - 50 && t <= at + 400 && middle === frame);
    if (seen) delays.push(seen[0] - at);
  }
  return delays.length >= 10 ? quantile(delays, 0.5) : 0;
}

/**
 * How a pass that began at `start` ended, up to its settle at `settleAt` (both on the screen's
 * clock): each cell's last frame (lowest–highest), and how long the whole stage had stood on that
 * picture when the settle began.
 */
function endFigures(grabs, start, settleAt) {
  const within = grabs.filter((g) => g[0] >= start && g[0] < settleAt && g.slice(1).every((c) => c >= 0));
  if (!within.length || !Number.isFinite(settleAt)) return { last: "-", stand: NaN };
  let changed = within[0][0];
  for (let k = 1; k < within.length; k += 1) if (within[k].slice(1).some((c, i) => c !== within[k - 1][1 + i])) changed = within[k][0];
  const codes = within.at(-1).slice(1);
  return { last: `${Math.min(...codes)}–${Math.max(...codes)}`, stand: settleAt - changed };
}

function judge(i, results) {
  for (const [k, r] of results.entries()) {
    const grabs = untorn(r.grabs);
    const find = (what, detail, after = -Infinity) => r.marks.find(([t, w, d]) => t > after && w === what && (detail === undefined || d === detail))?.[0];
    const placed = find("video");
    const start = find("playback", "playing", placed);
    const end = find("playback", "settling", start) ?? find("playback", "cover", start);
    const restAt = find("playback", "cover", end) ?? end;
    // From the drag's release as the page received it (older runs kept only the press).
    const released = find("release") ?? find("press");
    const fmt = (v) => (Number.isFinite(v) ? String(Math.round(v)) : "-");
    const first = passFigures(grabs, start, end, restAt + 300);
    const delay = screenDelay(r, grabs);
    const firstEnd = endFigures(grabs, start + delay, end + delay);
    const focus = r.marks.find(([, w]) => w === "focus")?.[2] ?? "-";
    console.log([i, k + 1, r.load, "first with the new clip", `${fmt(start - released)} / ${fmt(start - released + first.movedMs)}`, fmt(first.stand), first.apart, first.newCell, first.outside, fmt(end - start), firstEnd.last, fmt(firstEnd.stand), focus].join("\t"));
    const early = find("space-early");
    if (early !== undefined) {
      // Space after the release: from the press until every cell moved (the pass it started or
      // kept; "-" when no pass moved before the stage rested again).
      const again = find("space-again");
      const moved = passFigures(grabs, early, end ?? restAt, restAt + 300).movedMs;
      console.log([i, k + 1, r.load, `Space ${fmt(early - released)} ms after the release${again ? `, again at ${fmt(again - released)}` : ""}`, fmt(moved), "", "", "", "", "", "", "", ""].join("\t"));
    }
    const spaces = r.marks.filter(([, w]) => w === "space").map(([t]) => t);
    const press = spaces.at(-1);
    const sStart = find("playback", "playing", press);
    const sEnd = find("playback", "settling", sStart) ?? find("playback", "cover", sStart);
    const sRest = find("playback", "cover", sEnd) ?? sEnd;
    const space = passFigures(grabs, press, sEnd, sRest + 300);
    const spaceEnd = endFigures(grabs, sStart + delay, sEnd + delay);
    console.log([i, k + 1, r.load, "Space at rest", fmt(space.movedMs), fmt(space.stand), space.apart, space.newCell, space.outside, fmt(sEnd - sStart), spaceEnd.last, fmt(spaceEnd.stand), ""].join("\t"));
    if (process.env.TIMELINE) {
      // Where the time from the release to the replay went: the new motion video's events and
      // the stage's states, ms from the release.
      const events = r.marks.filter(([t, w]) => t >= released && t <= end && ["video", "event", "playback", "motion"].includes(w));
      console.error(`  from the release: ${events.map(([t, w, d]) => `${w === "event" || w === "playback" || w === "motion" ? d : w}@${Math.round(t - released)}`).join(" ")}`);
      const firstFrames = r.presented.filter(([t]) => t >= released && t <= start + 500);
      console.error(`  new video presented (media ms@ms): ${firstFrames.map(([t, m]) => `${m}@${Math.round(t - released)}`).join(" ")}`);
      console.error(`  the screen shows a frame ${Math.round(delay)} ms after the page is told of it`);
    }
    if (process.env.RUNS_SHOWN) {
      for (const c of [0, 1, 2]) {
        const runsOf = [];
        for (const g of grabs.filter(([t]) => t >= start - 100 && t <= restAt + 300)) {
          if (runsOf.length && runsOf.at(-1)[1] === g[1 + c]) continue;
          runsOf.push([Math.round(g[0] - start), g[1 + c]]);
        }
        console.error(`  cell ${c}: ${runsOf.map(([t, n]) => `${n}@${t}`).join(" ")}`);
      }
      console.error(`  new video presented: ${r.presented.filter(([t]) => t >= start - 2000 && t <= end).map(([t, m]) => `${m}@${Math.round(t - start)}`).join(" ")}`);
    }
  }
}

console.log(`shell ${shell}${busy.length ? `, ${busy.length} busy loops` : ""}`);
console.log("run\tround\tload\tpass\tms from the release to playing / moved\twhole stage still, longest ms\tapart after 0.3 s (frames: 90 % / most)\tnew cell against the others (frames: most behind / most ahead)\tframes outside the window\tplayed ms\tlast frames before the settle\tstood before the settle, ms\tkeyboard after the drag");
for (let i = 1; i <= runs; i += 1) {
  if (from) {
    const file = path.join(from, `run-${i}.json`);
    if (!fs.existsSync(file)) break;
    judge(i, JSON.parse(fs.readFileSync(file, "utf8")));
    continue;
  }
  judge(i, await launch(i));
}
stopBusy();
