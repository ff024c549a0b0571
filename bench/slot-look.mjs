// What a cell shows, read off the real window: the test build of the shell under Xvfb, driven
// with X input (xdotool) by slot-look-probe.js, and the cell grabbed off the screen at 60 Hz.
// Movies whose pictures carry their frame number at the centre (startup-bench.sh's stage
// movies) go one after another into the single template's cell, each dragged from its card.
//
//   node bench/slot-look.mjs BUILD_DIR [--runs 3] [--clips p1,q1] [--gaps 120,300] [--early]
//                             [--replace] [--shell PATH] [--busy] [--loops N] [--keep DIR] [--from DIR]
//
// Per movie and run:
// - placed: from the drop (the cell got its videos) until the replay that the change starts:
//   how long the cell stood dark (no picture anywhere in its middle; also until the stage
//   rests after that replay) and how long it showed a card's blank look (the thumbnail box's
//   dark ground with its bright mark in the middle), what it
//   showed first (the card's picture is the movie's frame 10; the key frame, 1.5 s in, frame
//   45), when the key frame came and when the card got its picture, and the run of what it
//   showed (frame number, "blank" or "dark", with ms);
// - Space twice at each gap (ms between the presses): from the first press until the stage
//   rests again, how long the start frame (frame 0) stood in view and how long anything but the
//   key frame did, with the run of what it showed.
// --early drops each movie on the window once its cell is empty and drags its card as soon as
// it shows, before the card has its picture (no Space unless --gaps is given); --replace leaves
// the cell filled, so each movie's card lands on the clip before it (from its drop the cell
// shows that clip until it changes); --shell names another test build of the shell (a before
// figure); --busy runs one busy loop per processor beside it, --loops N that many instead;
// --keep DIR keeps each run's marks and grabs and its shell log there, and --from DIR judges
// such kept runs again without running anything.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { grabSquares, squares } from "./stage-grab.mjs";
import { commandLine, endLaunch, launchFolder, probeReports, run, shellEnv, startXvfb } from "./window-tools.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { args: argv, option, build } = commandLine();
const runs = Number(option("runs", "3"));
const clips = option("clips", "p1,q1").split(",");
const early = argv.includes("--early");
const replace = argv.includes("--replace");
const gaps = option("gaps", early ? "" : "120,300").split(",").filter(Boolean).map(Number);
const shell = path.resolve(option("shell", path.join(build, "shell/pantile-probe")));
const kestrel = path.join(build, "Tessel.app/Contents/MacOS/kestrel");
const fixtures = path.join(process.env.FIXTURES || "/tmp/tessel-bench-fixtures", "stage");
const keep = option("keep", "");
const sizes = { p1: [1080, 1920], p2: [1080, 1920], m1: [900, 1600], q1: [1440, 2560], q2: [1440, 2560], h1: [1080, 1920], l1: [1920, 1080], l2: [1920, 1080] };
const keyFrame = 45;
const startFrame = 0;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
for (const file of [shell, kestrel]) {
  if (!fs.existsSync(file)) {
    console.error(`no ${file} (build the bundle and the tests)`);
    process.exit(2);
  }
}
if (!argv.includes("--from") && clips.some((c) => !fs.existsSync(path.join(fixtures, `${c}.mov`)))) {
  console.error("making the stage movies (startup-bench.sh)...");
  const made = await run("bash", [path.join(here, "startup-bench.sh"), build], { env: { ...process.env, MODE: "stage", FIXTURES_ONLY: "1" }, timeoutMs: 1_800_000 });
  if (made.code !== 0) throw new Error(`startup-bench.sh: ${made.stderr}`);
}

const busy = [];
const loops = argv.includes("--busy") ? os.cpus().length : Number(option("loops", "0"));
for (let i = 0; i < loops; i += 1) busy.push(spawn("bash", ["-c", "while :; do :; done"], { stdio: "ignore" }));
const stopBusy = () => busy.forEach((b) => b.kill("SIGKILL"));
process.on("exit", stopBusy);

/** One launch: every clip placed and played; the probe's reports with the grabs of each. */
async function launch(index, at) {
  const { root, home, pantile } = launchFolder("tessel-slot-look-", shell, kestrel);
  const movies = clips.map((c) => {
    const to = path.join(home, "Videos", `${c}.mov`);
    fs.linkSync(path.join(fixtures, `${c}.mov`), to);
    return to;
  });
  // A movie none of the runs drags, to start the media framework with before the early drops.
  const warm = early ? path.join(home, "Videos", "warm-up.mov") : undefined;
  if (warm) fs.linkSync(path.join(fixtures, clips.includes("m1") ? "p2.mov" : "m1.mov"), warm);
  const { xvfb, display } = await startXvfb();
  const env = shellEnv(home, display);
  const xenv = { ...process.env, DISPLAY: display };
  const child = spawn(pantile, [path.join(here, "slot-look-probe.js")], { env, stdio: ["pipe", "pipe", "pipe"] });
  child.stderr.pipe(fs.createWriteStream(path.join(root, "shell.log")));
  child.stdin.write(JSON.stringify({ movies, gaps, early, replace, warm, sizes: Object.fromEntries(clips.map((c) => [`${c}.mov`, { width: sizes[c][0], height: sizes[c][1] }])) }) + "\n");
  const answer = (line) => child.stdin.write(line + "\n");
  const results = [];
  let grabber = null;
  let grabs = [];
  const reports = probeReports(child);
  const limit = setTimeout(() => child.kill("SIGKILL"), 900_000);
  await run("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Tessel$", "windowfocus", "--sync", "%1"], { env: xenv });
  for await (const r of reports) {
    if (r.kind === "input") {
      await run("xdotool", r.args, { env: xenv });
      answer("ok");
    } else if (r.kind === "geometry") {
      grabs = [];
      let first;
      const started = new Promise((resolve) => (first = resolve));
      // Besides the movie's squares, twelve points spread over the cell tell a picture from
      // dark: replacing, the clip before may show its own squares' black block there.
      const inner = bounds(squares(r)[0]);
      grabber = grabSquares(display, { ...r, slots: [...r.slots, spread(r.slots[0].cell)] }, (t, codes, levels, part) => {
        grabs.push([t, codes[0], Math.max(...levels[0], ...levels[1]), blankLook(crop(part, inner))]);
        first();
      });
      await started;
      answer("ok");
    } else if (r.kind === "slot") {
      grabber?.kill("SIGTERM");
      grabber = null;
      results.push({ ...r, grabs });
      answer("ok");
    } else if (r.kind === "error") {
      console.error(`  run ${index}: ${r.message}`);
    }
  }
  clearTimeout(limit);
  grabber?.kill("SIGTERM");
  xvfb.kill();
  endLaunch(root, keep, index, { load: at, results });
  return results;
}

/**
 * A stand-in movie over `cell` whose twelve squares lie spread over the cell's middle two
 * thirds across and three quarters down (squares are a twelfth of the movie's width, centred).
 */
function spread(cell) {
  const width = cell.width * 4;
  const height = cell.height * 3;
  const video = { left: cell.left + cell.width / 2 - width / 2, top: cell.top + cell.height / 2 - height / 2, width, height };
  return { name: "spread", video, cell, videoWidth: 1200, videoHeight: Math.round((1200 * height) / width) };
}
const bounds = (points) => ({
  x: Math.min(...points.map((p) => p.x)),
  y: Math.min(...points.map((p) => p.y)),
  width: Math.max(...points.map((p) => p.x)) - Math.min(...points.map((p) => p.x)) + 1,
  height: Math.max(...points.map((p) => p.y)) - Math.min(...points.map((p) => p.y)) + 1,
});
/** The part of a grab that `box` (on the screen) covers. */
function crop(part, box) {
  const levels = new Uint8Array(box.width * box.height);
  for (let y = 0; y < box.height; y += 1) {
    const from = (box.y - part.y + y) * part.width + (box.x - part.x);
    levels.set(part.levels.subarray(from, from + box.width), y * box.width);
  }
  return { ...box, levels };
}

/**
 * Whether a grab of the middle of the cell shows a card's blank look: mostly the thumbnail
 * box's dark ground, with its mark at the middle, a square outline (its top and bottom edges
 * lines across the whole mark; its sides may lie beyond a narrow cell's grab).
 */
function blankLook({ width, height, levels }) {
  const bright = (x, y) => levels[y * width + x] >= 90;
  let dim = 0;
  let count = 0;
  let [x0, x1, y0, y1] = [width, -1, height, -1];
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      if (levels[y * width + x] < 40) dim += 1;
      else if (bright(x, y)) {
        count += 1;
        [x0, x1, y0, y1] = [Math.min(x0, x), Math.max(x1, x), Math.min(y0, y), Math.max(y1, y)];
      }
    }
  }
  if (count === 0 || count > 0.25 * width * height || dim < 0.6 * width * height || x1 - x0 < 8 || y1 - y0 < 8) return false;
  if (Math.abs(x0 + x1 - width + 1) / 2 > 4 || Math.abs(y0 + y1 - height + 1) / 2 > 4) return false;
  // Each edge: nearly every column of the mark has a bright pixel within its first rows.
  const edge = (rows) => {
    let lit = 0;
    for (let x = x0 + 3; x <= x1 - 3; x += 1) if (rows.some((y) => bright(x, y))) lit += 1;
    return lit >= 0.9 * (x1 - x0 - 5);
  };
  return edge([y0, y0 + 1, y0 + 2, y0 + 3]) && edge([y1, y1 - 1, y1 - 2, y1 - 3]);
}

/**
 * What the cell showed over [from, to]: runs of [first seen, until, what], "what" a frame number,
 * "empty" (the empty cell, still on the screen), "blank" (a card's blank look), "dark" (nothing
 * lit at its centre) or "?" (a picture without a number: a frame torn between two, or a fade).
 */
function shown(grabs, from, to) {
  const runs = [];
  for (const [t, code, level, blank] of grabs) {
    if (t < from || t > to) continue;
    // A number past the movies' 300 frames is the empty cell's own drawing at its centre.
    const what = code > 300 ? "empty" : code >= 0 ? code : blank ? "blank" : level < 60 ? "dark" : "?";
    if (runs.length && runs.at(-1)[2] === what) continue;
    if (runs.length) runs.at(-1)[1] = t;
    runs.push([t, to, what]);
  }
  return runs;
}
const spell = (runs, from) => runs.map(([a, b, what]) => `${what}@${Math.round(a - from)}+${Math.round(b - a)}`).join(" ");
const total = (runs, test) => Math.round(runs.filter(([, , what]) => test(what)).reduce((sum, [a, b]) => sum + (b - a), 0));

const load = () => fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0];

/** The lines of one run's movies. */
function judge(i, at, results) {
  for (const r of results) {
    const find = (what, detail) => r.marks.find(([, w, d]) => w === what && (detail === undefined || d === detail))?.[0];
    const dropped = find("video");
    const replay = r.marks.find(([t, w, d]) => w === "playback" && d === "playing" && t > dropped)?.[0] ?? r.grabs.at(-1)?.[0];
    const placed = shown(r.grabs, dropped, replay);
    // And on through the replay until the stage rests again.
    const rest = r.marks.find(([t, w, d]) => w === "playback" && d === "cover" && t > replay)?.[0] ?? r.grabs.at(-1)?.[0];
    const throughReplay = shown(r.grabs, dropped, rest);
    const firstPicture = placed.find(([, , what]) => what !== "dark" && what !== "empty" && what !== "?" && what !== "blank");
    const key = placed.find(([, , what]) => what === keyFrame);
    const cardPicture = find("card picture");
    console.log([i, at, r.name, "placed", total(placed, (w) => w === "dark"), total(throughReplay, (w) => w === "dark"), total(placed, (w) => w === "blank"), "-", "-",
      firstPicture ? `${firstPicture[2]} at ${Math.round(firstPicture[0] - dropped)}` : "-", key ? Math.round(key[0] - dropped) : "-",
      cardPicture === undefined ? "-" : Math.round(cardPicture - dropped), spell(placed, dropped)].join("\t"));
    const gapMarks = r.marks.filter(([, w]) => w === "gap");
    for (const [k, [t, , gap]] of gapMarks.entries()) {
      const press = r.marks.find(([mt, w]) => w === "key" && mt >= t)?.[0];
      const rest = r.marks.find(([mt, w, d]) => w === "playback" && d === "cover" && mt > press + gap)?.[0];
      const end = Math.min((rest ?? press + 3000) + 600, gapMarks[k + 1]?.[0] ?? Infinity);
      const runsShown = shown(r.grabs, press, end);
      console.log([i, at, r.name, `Space, ${gap} ms, Space`, total(runsShown, (w) => w === "dark"), "-", total(runsShown, (w) => w === "blank"),
        total(runsShown, (w) => w === startFrame), total(runsShown, (w) => w !== keyFrame), "-", "-", "-", spell(runsShown, press)].join("\t"));
    }
  }
}

console.log(`shell ${shell}${busy.length ? `, ${busy.length} busy loops` : ""}${early ? ", each card dragged before its picture" : ""}${replace ? ", each onto the clip before" : ""}`);
console.log("run\tload\tclip\twhat\tdark ms\tdark to rest ms\tblank ms\tstart frame ms\tnot the key frame ms\tfirst picture\tkey frame at ms\tcard picture at ms\tshown (what@ms+ms)");
const from = option("from", "");
for (let i = 1; i <= runs; i += 1) {
  if (from) {
    const file = path.join(from, `run-${i}.json`);
    if (!fs.existsSync(file)) break;
    const kept = JSON.parse(fs.readFileSync(file, "utf8"));
    judge(i, kept.load ?? "-", kept.results ?? kept);
    continue;
  }
  const at = load();
  judge(i, at, await launch(i, at));
}
stopBusy();
