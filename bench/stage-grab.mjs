// The stage's passes as they looked on the screen, for startup-bench.sh's MODE=stage.
//
//   node stage-grab.mjs grab DISPLAY REPORT GO CODES
//     waits for the probe's report of where the cells' movies are (REPORT's "geometry" line),
//     grabs that part of the screen at 60 Hz (ffmpeg x11grab), reads each cell's frame number
//     off every grab and appends [ms, number per cell] lines to CODES (-1: no number seen);
//     once the first grab is in, it creates the file GO (the bench then lets the probe play).
//   node stage-grab.mjs cpu SHELL_PID CPU [XSERVER_PID]
//     every 100 ms, the processor time of the page's process (the web view's process under
//     the shell), of its main thread, of the shell's whole tree and of the X server, as
//     [ms, main thread ticks, page ticks, tree ticks, X ticks] lines in CPU; every second each
//     thread of the tree by name in CPU.threads.
//   node stage-grab.mjs judge CODES REPORT LABEL [CPU]
//     one line per pass: from the press to the last cell moving, the longest a cell's frame
//     stood still while the playhead moved, the largest step forward, how far apart the cells
//     stood, frames shown a second, how long the pass played, how far the playhead ran ahead
//     of the slowest cell's picture (and whether a slot not ready held it), how busy the page's main thread
//     was (its share of one processor) and how many processors its threads and the shell's
//     whole tree used, how
//     often a video was made to wait (paused before the pass's end), and how many of the
//     preview copies the service was asked for beside the passes were answered by its end
//     (and, on a line of its own, when the last of them was answered).
//
// The movies carry their frame number in a block at the centre of the picture: three columns
// by four rows of squares a twelfth of the picture wide, bit k (lowest first) in column k % 3,
// row k / 3; white is a one; bit 11 is always white (a number is there).
import { spawn } from "node:child_process";
import fs from "node:fs";
import { pathToFileURL } from "node:url";

const bits = 12;

/** Each cell's squares' centres on the screen. */
export function squares(geometry) {
  return geometry.slots.map(({ video, videoWidth, videoHeight }) => {
    if (!video || !videoWidth) return null;
    const side = Math.floor(videoWidth / 12 / 2) * 2;
    const x0 = videoWidth / 2 - 1.5 * side;
    const y0 = videoHeight / 2 - 2 * side;
    return Array.from({ length: bits }, (_, k) => ({
      x: Math.round(geometry.screenX + video.left + ((x0 + ((k % 3) + 0.5) * side) / videoWidth) * video.width),
      y: Math.round(geometry.screenY + video.top + ((y0 + (Math.floor(k / 3) + 0.5) * side) / videoHeight) * video.height),
    }));
  });
}

function reportLines(file) {
  try {
    return fs
      .readFileSync(file, "utf8")
      .split("\n")
      .filter((l) => l.startsWith("{"))
      .map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

/**
 * Grabs the part of the screen that holds every cell's squares at 60 Hz (ffmpeg x11grab) and
 * hands each grab to `onGrab` as (ms, the number each cell shows or -1, each cell's squares'
 * levels 0-255 or null, the grabbed part itself: {x, y, width, height, levels} on the screen).
 * Returns the grabbing process.
 */
export function grabSquares(display, geometry, onGrab) {
  const cells = squares(geometry);
  const all = cells.flat().filter(Boolean);
  const x = Math.min(...all.map((p) => p.x));
  const y = Math.min(...all.map((p) => p.y));
  const width = Math.max(...all.map((p) => p.x)) - x + 1;
  const height = Math.max(...all.map((p) => p.y)) - y + 1;
  const size = width * height;
  const ffmpeg = spawn("ffmpeg", ["-hide_banner", "-v", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60", "-video_size", `${width}x${height}`,
    "-i", `${display}+${x},${y}`, "-f", "rawvideo", "-pix_fmt", "gray", "-"], { stdio: ["ignore", "pipe", "inherit"] });
  let pending = Buffer.alloc(0);
  ffmpeg.stdout.on("data", (data) => {
    pending = Buffer.concat([pending, data]);
    while (pending.length >= size) {
      const px = pending.subarray(0, size);
      pending = pending.subarray(size);
      const levels = cells.map((points) => (points ? points.map((p) => px[(p.y - y) * width + (p.x - x)]) : null));
      const codes = levels.map((l) => {
        if (!l || l[bits - 1] <= 128) return -1;
        return l.slice(0, bits - 1).reduce((n, v, k) => n | (v > 128 ? 1 << k : 0), 0);
      });
      onGrab(Date.now(), codes, levels, { x, y, width, height, levels: px });
    }
  });
  return ffmpeg;
}

async function grab(display, report, go, out) {
  let geometry;
  while (!(geometry = reportLines(report).find((r) => r.kind === "geometry"))) await new Promise((r) => setTimeout(r, 50));
  const cells = squares(geometry);
  for (const [i, slot] of geometry.slots.entries()) {
    if (!cells[i]) continue;
    const { cell } = slot;
    const outside = cells[i].filter((p) => p.x < geometry.screenX + cell.left || p.x >= geometry.screenX + cell.left + cell.width || p.y < geometry.screenY + cell.top || p.y >= geometry.screenY + cell.top + cell.height);
    if (outside.length) console.error(`  cell ${i}: ${outside.length} of the frame number's squares lie outside the cell`);
  }
  const file = fs.openSync(out, "w");
  let first = true;
  const ffmpeg = grabSquares(display, geometry, (t, codes) => {
    fs.writeSync(file, JSON.stringify([t, ...codes]) + "\n");
    if (first) {
      first = false;
      fs.writeFileSync(go, "");
    }
  });
  ffmpeg.on("exit", () => process.exit(0));
  process.on("SIGTERM", () => ffmpeg.kill("SIGTERM"));
}

/**
 * Every 100 ms, processor time in ticks (1/100 s): the page's process's main thread and all its
 * threads, the whole shell's tree (the shell and every process under it, with what the ones
 * that ended left in their parents), and the X server's when its pid is given, as
 * [ms, main, page, tree, X server] lines in OUT. Every second, each thread of the tree by name
 * (threads of one name in processes of one name summed: "WebKitWebProces/llvmpipe-0") as
 * [ms, {name: ticks}] lines in OUT.threads.
 */
async function cpu(shell, out, xserver) {
  const stat = (file) => fs.readFileSync(file, "utf8").replace(/^.*\) /s, "").split(" ");
  const comm = (file) => fs.readFileSync(file, "utf8").trim();
  // Fields after the name: 1 parent, 11 utime, 12 stime, 13 cutime, 14 cstime.
  const ticks = (fields, reaped = false) => Number(fields[11]) + Number(fields[12]) + (reaped ? Number(fields[13]) + Number(fields[14]) : 0);
  const tree = () => {
    const parents = new Map();
    for (const pid of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
      try {
        parents.set(pid, stat(`/proc/${pid}/stat`)[1]);
      } catch {
        // gone
      }
    }
    const members = new Set([String(shell)]);
    for (let grown = true; grown; ) {
      grown = false;
      for (const [pid, parent] of parents) {
        if (!members.has(pid) && members.has(parent)) {
          members.add(pid);
          grown = true;
        }
      }
    }
    return members;
  };
  let page;
  while (!page) {
    for (const pid of tree()) {
      try {
        if (comm(`/proc/${pid}/comm`).startsWith("WebKitWebProces") && stat(`/proc/${pid}/stat`)[1] === String(shell)) page = pid;
      } catch {
        // gone
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const file = fs.openSync(out, "w");
  const threads = fs.openSync(`${out}.threads`, "w");
  let members = tree();
  for (let n = 0; ; n += 1) {
    if (n % 10 === 0 && n) members = tree();
    let all = 0;
    for (const pid of members) {
      try {
        all += ticks(stat(`/proc/${pid}/stat`), true);
      } catch {
        // ended: what it used shows in its parent's share of reaped children
      }
    }
    let x = null;
    try {
      if (xserver) x = ticks(stat(`/proc/${xserver}/stat`));
    } catch {
      // gone
    }
    try {
      fs.writeSync(file, JSON.stringify([Date.now(), ticks(stat(`/proc/${page}/task/${page}/stat`)), ticks(stat(`/proc/${page}/stat`)), all, x]) + "\n");
    } catch {
      return;
    }
    if (n % 10 === 0) {
      const named = {};
      for (const pid of members) {
        try {
          const kind = comm(`/proc/${pid}/comm`);
          for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
            const name = `${kind}/${comm(`/proc/${pid}/task/${tid}/comm`)}`;
            named[name] = (named[name] ?? 0) + ticks(stat(`/proc/${pid}/task/${tid}/stat`));
          }
        } catch {
          // gone
        }
      }
      fs.writeSync(threads, JSON.stringify([Date.now(), named]) + "\n");
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Processors used over [from, to]: the page's main thread (a share of one), the page's process,
 * the shell's whole tree and the X server (null where not sampled).
 */
export function busy(samples, from, to) {
  const inside = samples.filter(([t]) => t >= from && t <= to);
  if (inside.length < 2) return null;
  const [a, b] = [inside[0], inside.at(-1)];
  const seconds = (b[0] - a[0]) / 1000;
  const rate = (k) => (a[k] == null || b[k] == null ? null : (b[k] - a[k]) / 100 / seconds);
  return { main: rate(1), all: rate(2), tree: rate(3), x: rate(4) };
}

/**
 * Each thread's processors by name over the spans [from, to] (together), from the OUT.threads
 * lines (a second apart, so a span is read from the lines nearest its ends), busiest first.
 */
export function threadsBusy(file, spans) {
  const lines = readCpu(file);
  const sums = {};
  let seconds = 0;
  for (const [from, to] of spans) {
    const inside = lines.filter(([t]) => t >= from - 500 && t <= to + 500);
    if (inside.length < 2) continue;
    const [a, b] = [inside[0], inside.at(-1)];
    seconds += (b[0] - a[0]) / 1000;
    for (const [name, t] of Object.entries(b[1])) sums[name] = (sums[name] ?? 0) + (t - (a[1][name] ?? 0)) / 100;
  }
  return Object.entries(sums)
    .map(([name, t]) => [name, seconds ? t / seconds : 0])
    .filter(([, p]) => p >= 0.005)
    .sort((x, y) => y[1] - x[1]);
}

export function readCpu(file) {
  try {
    return fs
      .readFileSync(file, "utf8")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  } catch {
    return [];
  }
}

const quantile = (values, q) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length ? v[Math.min(v.length - 1, Math.floor(q * v.length))] : NaN;
};

function judge(codesFile, report, label, cpuFile) {
  const samples = readCpu(cpuFile);
  const r = reportLines(report).find((l) => l.mode === "stage");
  if (!r) {
    console.log(`${label}\tno report`);
    return;
  }
  if (r.error) console.error("  probe:", r.error);
  const geometry = reportLines(report).find((l) => l.kind === "geometry");
  const fps = geometry.slots.map((s) => (/at60/.test(s.name ?? "") ? 60 : 30));
  const grabs = fs
    .readFileSync(codesFile, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l));
  const cells = geometry.slots.map((s, i) => i).filter((i) => geometry.slots[i].video);
  // A grab taken while the web view draws a new frame can read a number made of both frames'
  // squares: a reading outside its neighbours' numbers, where those are at most three frames
  // apart and in order, is dropped.
  for (const i of cells) {
    for (let k = 1; k + 1 < grabs.length; k += 1) {
      const [a, n, b] = [grabs[k - 1][1 + i], grabs[k][1 + i], grabs[k + 1][1 + i]];
      if (a >= 0 && n >= 0 && a <= b && b - a <= 3 && (n < a || n > b)) grabs[k][1 + i] = -1;
    }
  }
  for (const pass of r.passes) {
    const end = pass.ended;
    const within = grabs.filter(([t]) => t >= pass.press && t <= end);
    // The playhead's advance over [a, b]: the time in it between marks where it moved on.
    const marks = r.marks.filter(([t]) => t >= pass.press - 50 && t <= end + 50);
    const moving = (a, b) => {
      let sum = 0;
      for (let i = 1; i < marks.length; i += 1) {
        if (!(marks[i][1] > marks[i - 1][1]) || marks[i][2] !== "playing") continue;
        sum += Math.max(0, Math.min(b, marks[i][0]) - Math.max(a, marks[i - 1][0]));
      }
      return sum;
    };
    const each = cells.map((i) => {
      const seen = within.map((g) => [g[0], g[1 + i]]).filter(([, n]) => n >= 0);
      // Runs of one frame: [first seen, next change, number].
      const runs = [];
      for (const [t, n] of seen) {
        if (runs.length && runs.at(-1)[2] === n) continue;
        if (runs.length) runs.at(-1)[1] = t;
        runs.push([t, end, n]);
      }
      // Moving: the first step forward by at most three frames (a stale frame shown for a
      // moment is no motion).
      const moved = runs.findIndex((run, k) => k > 0 && run[2] > runs[k - 1][2] && run[2] - runs[k - 1][2] <= 3);
      if (moved < 0) return { moveMs: Infinity, stillMs: NaN, jumpMs: NaN, shown: 0, runs: [], movedAt: Infinity, startFrame: NaN };
      const after = runs.slice(moved - 1);
      let still = 0;
      let jump = 0;
      for (let k = 0; k < after.length; k += 1) {
        still = Math.max(still, moving(after[k][0], after[k][1]));
        if (k > 0) jump = Math.max(jump, ((after[k][2] - after[k - 1][2]) / fps[i]) * 1000);
      }
      const span = (end - runs[moved][0]) / 1000;
      return {
        moveMs: runs[moved][0] - pass.press,
        stillMs: still,
        jumpMs: jump,
        shown: span > 0 ? (after.length - 1) / span : 0,
        runs,
        movedAt: runs[moved][0],
        startFrame: runs[moved - 1][2],
      };
    });
    // How far apart the cells stood on each grab once all moved, in frames of 1/30 s.
    const from = pass.press + Math.max(...each.map((e) => e.moveMs));
    const apart = [];
    if (cells.length > 1 && Number.isFinite(from)) {
      for (const g of within) {
        if (g[0] < from) continue;
        const times = cells.map((i) => g[1 + i] / fps[i]);
        if (cells.some((i) => g[1 + i] < 0)) continue;
        apart.push((Math.max(...times) - Math.min(...times)) * 30);
      }
    }
    // How far the playhead ran ahead of the slowest cell's picture (ms of the movie; a cell not
    // moving yet shows its start frame), median and most. The median is the screen's lag behind
    // the page (the web view's drawing and the grab, about 50 ms on a quiet machine): a slot that
    // is not ready held the clock when the median is a lag (150 ms at most) and the most stays
    // within 100 ms (three frames) of it.
    // The pass's clock starts where the playhead first stands near 0 (before that it may still
    // show the key frame's place, 1.5 s in).
    const zero = marks.findIndex(([mt, p, s]) => mt >= pass.press && s === "playing" && p * pass.duration < 200);
    const playheadAt = (t) => {
      let at = null;
      for (const [mt, p, s] of zero < 0 ? [] : marks.slice(zero)) if (mt <= t) at = s === "playing" ? p * pass.duration : null;
      return at;
    };
    const leads = [];
    for (const g of within) {
      const head = playheadAt(g[0]);
      if (head === null || !pass.started || g[0] < pass.started) continue;
      const shown = cells.map((i, k) => {
        const e = each[k];
        if (g[0] < e.movedAt) return 0;
        return g[1 + i] < 0 ? null : ((g[1 + i] - e.startFrame) / fps[i]) * 1000;
      });
      if (shown.some((v) => v === null)) continue;
      leads.push(head - Math.min(...shown));
    }
    const fmt = (v) => (Number.isFinite(v) ? String(Math.round(v)) : "-");
    console.log(
      [
        label,
        pass.kind,
        fmt(Math.min(...each.map((e) => e.moveMs))) + " / " + fmt(Math.max(...each.map((e) => e.moveMs))),
        fmt(Math.max(...each.map((e) => e.stillMs))),
        fmt(Math.max(...each.map((e) => e.jumpMs))),
        apart.length ? [0.5, 0.9, 1].map((q) => quantile(apart, q).toFixed(1)).join(" / ") : "-",
        Math.min(...each.map((e) => e.shown)).toFixed(1),
        fmt(pass.started ? end - pass.started : NaN) + " of " + pass.duration,
        leads.length
          ? ((m, most) => `${Math.round(m)} / ${Math.round(most)} ${m <= 150 && most - m <= 100 ? "held" : "not held"}`)(quantile(leads, 0.5), Math.max(...leads))
          : "-",
        ((b) => (b ? `${Math.round(b.main * 100)} % / ${b.all.toFixed(1)} / ${b.tree.toFixed(1)}` : "-"))(busy(samples, pass.press, end)),
        // Videos the pass made wait (paused before its end).
        (r.events ?? []).filter(([t, , type]) => type === "pause" && t > pass.press && t < end - 100).length,
        // Preview copies the service was asked for beside the passes: answered by the pass's end.
        r.copies?.sent ? `${r.copies.answered.filter(([t]) => t <= end).length} of ${r.copies.sent}` : "-",
      ].join("\t"),
    );
    if (process.env.RUNS_SHOWN) {
      for (const [k, e] of each.entries()) console.error(`  cell ${k}: ${e.runs.map(([a, b, n]) => `${n}@${Math.round(a - pass.press)}+${Math.round(b - a)}`).join(" ")}`);
    }
  }
  if (process.env.THREADS && cpuFile) {
    const spans = r.passes.map((pass) => [pass.press, pass.ended]);
    console.log(`${label}\tthreads over the passes\t${threadsBusy(`${cpuFile}.threads`, spans).map(([name, p]) => `${name} ${p.toFixed(2)}`).join(", ")}`);
  }
  if (r.copies?.sent) {
    const last = Math.max(...r.copies.answered.map(([t]) => t));
    const failed = r.copies.answered.filter(([, type]) => type !== "result").length;
    console.log(
      `${label}\tcopies\t${r.copies.answered.length} of ${r.copies.sent} answered` +
        (r.copies.answered.length ? `, the last ${((last - r.copies.sentAt) / 1000).toFixed(1)} s after they were asked for` : "") +
        (failed ? `, ${failed} failed` : ""),
    );
  }
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const [command, ...args] = process.argv.slice(2);
  if (command === "grab") await grab(...args);
  else if (command === "cpu") await cpu(...args);
  else if (command === "judge") judge(...args);
  else {
    console.error("usage: stage-grab.mjs grab DISPLAY REPORT GO CODES | cpu SHELL_PID CPU [XSERVER_PID] | judge CODES REPORT LABEL [CPU]");
    process.exit(2);
  }
}
