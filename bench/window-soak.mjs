// A soak of the real window: the shipped shell (the bundle's pantile, no probe, no test
// commands) under Xvfb with a home of its own, driven for a long while with real X input
// (xdotool), the way a person works: clips dropped onto the window and chosen in the file
// dialog, cells filled and cleared, templates and Live durations changed while three cells
// play, Space and press-and-hold, the timeline's selection and the key-frame loupe dragged,
// exports to a folder, saves to Photos refused in its permission window and then allowed.
// Between bursts the window is left alone for 9-12 s (WebKit lets its shared script context
// go after 10 s without messages).
//
//   node bench/window-soak.mjs BUILD_DIR [--minutes 60] [--out DIR] [--seed N] [--shell PATH]
//                              [--only KIND,...] [--count]
//
// --shell soaks another build's pantile (a before figure); --only tries some kinds of burst alone
// (fill, clear, template, duration, space, hold, timeline, loupe, export, photos, file dialog,
// drop); SHOTS=1 grabs the screen after each burst.
//
// Watched meanwhile: the shell's exit (a signal is a crash; its core, from a folder of the
// run, is read with gdb), the page's process (a crash or the shell's word that it stopped
// answering), and the main thread of the page's process in /proc: waiting in a futex for 10 s
// or more is a hang, and every thread's backtrace is taken with gdb. A crash or a hang ends
// that session; the soak goes on in a new one (a fresh home) until its time is up.
//
// Before the soak the test build of the shell (pantile-probe, with soak-layout.js) finds
// where things are in the page: the shipped shell has no way to say.
//
// Memory: every 20 s and after each burst, memory.jsonl in the run's folder gets one line per
// sample: the session, the burst, the load, and per group of the session's processes (the
// page's web process, WebKit's network process, the shell, the service: kestrel and its
// children summed) the MB resident, anonymous, file-backed, shared and swapped (/proc/PID/status)
// and proportional (smaps_rollup), and the threads. A new session starts new series. With
// --count, each session runs the test build of the shell with soak-count.js instead of the
// shipped one, and each line also says what the page holds (its videos, whether they hold a
// player, canvases, images, object URLs; see soak-count.js).
//
// Prints each command sent, each crash and hang with its backtraces, and at the end: minutes
// run, sessions, commands sent, crashes, hangs, the load average seen, and per session and
// process group the memory after the first burst, at 10 min, at the end and at its peak, the
// growth per 10 min over the session's second half and the median of each 10 minutes (three
// cells' players come and go with the bursts, and the resident memory swings by 500 MB with
// them: the medians show the level). Everything is kept in the run's folder
// (soak.log, memory.jsonl, totals.json, the layout, cores, backtraces, each session's home).
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { commandLine, probeReports, run, shellEnv, startXvfb } from "./window-tools.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { args: argv, option, build } = commandLine();
const minutes = Number(option("minutes", "60"));
const out = path.resolve(option("out", `/tmp/tessel-soak-${new Date().toISOString().replace(/[:.]/g, "-")}`));
let seed = Number(option("seed", String(Date.now() % 100000)));
const fixtures = process.env.FIXTURES || "/tmp/tessel-soak-fixtures";
const shipped = option("shell", path.join(build, "Tessel.app/Contents/MacOS/pantile"));
const probeShell = path.join(build, "shell/pantile-probe");
const dragSource = path.join(build, "shell/pantile-drag-source");
const kestrel = path.join(build, "Tessel.app/Contents/MacOS/kestrel");
// --count: each session runs the test build of the shell with soak-count.js, which counts what
// the page holds (its media elements, canvases, object URLs); the shipped shell has no probe.
const counting = argv.includes("--count");
for (const file of [shipped, probeShell, dragSource, kestrel]) {
  if (!fs.existsSync(file)) {
    console.error(`no ${file} (build the bundle and the tests)`);
    process.exit(2);
  }
}
fs.mkdirSync(out, { recursive: true });

// ---- small tools ---------------------------------------------------------------------

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const started = Date.now();
const clock = () => {
  const s = Math.floor((Date.now() - started) / 1000);
  return `${String(Math.floor(s / 3600)).padStart(2, "0")}:${String(Math.floor(s / 60) % 60).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
};
const logFile = fs.openSync(path.join(out, "soak.log"), "a");
const log = (text) => {
  const line = `[${clock()}] ${text}`;
  console.log(line);
  fs.writeSync(logFile, line + "\n");
};
// A small seeded generator, so a run can be repeated with --seed.
const random = () => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
};
const pick = (list) => list[Math.floor(random() * list.length)];
const between = (a, b) => a + random() * (b - a);

/** The processes under `pid` (any depth). */
function processesUnder(pid) {
  const parents = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const stat = readStat(Number(name));
    if (stat) parents.set(Number(name), stat.ppid);
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i += 1) for (const [p, parent] of parents) if (parent === tree[i]) tree.push(p);
  return tree.slice(1);
}
function readStat(pid, tid = pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
    const close = text.lastIndexOf(")");
    const comm = text.slice(text.indexOf("(") + 1, close);
    const f = text.slice(close + 2).split(" ");
    return { comm, state: f[0], ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
  } catch {
    return null;
  }
}
function readText(file) {
  try {
    return fs.readFileSync(file, "utf8").trim();
  } catch {
    return "";
  }
}

// ---- memory ----------------------------------------------------------------------------

// Sampled from /proc every 20 s and after each burst, one JSON line each in memory.jsonl, per
// process group of a session: the page's web process, WebKit's network process, the shell
// itself, the service (kestrel with its children, summed), and anything else under the shell.
// Figures in MB: VmRSS, RssAnon, RssFile, RssShmem, VmSwap, and Pss from smaps_rollup.
const memoryEveryMs = 20_000;
const memoryFile = fs.openSync(path.join(out, "memory.jsonl"), "a");
const fields = { rss: "VmRSS", anon: "RssAnon", file: "RssFile", shmem: "RssShmem", swap: "VmSwap" };

/** One process's memory in MB, or null when it has gone. */
function memoryOf(pid) {
  const status = readText(`/proc/${pid}/status`);
  if (!status) return null;
  const m = {};
  for (const [key, name] of Object.entries(fields)) m[key] = Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(status)?.[1] ?? 0) / 1024;
  m.pss = Number(/^Pss:\s+(\d+) kB/m.exec(readText(`/proc/${pid}/smaps_rollup`))?.[1] ?? 0) / 1024;
  m.threads = Number(/^Threads:\s+(\d+)/m.exec(status)?.[1] ?? 0);
  return m;
}
function addMemory(sum, m) {
  for (const key of [...Object.keys(fields), "pss", "threads"]) sum[key] = (sum[key] ?? 0) + m[key];
  sum.processes = (sum.processes ?? 0) + 1;
  return sum;
}
const roundMemory = (m) => Object.fromEntries(Object.entries(m).map(([k, v]) => [k, Math.round(v * 10) / 10]));

/** The session's processes by group, each group's memory summed: web, network, shell, service. */
function memoryGroups(shellPid) {
  const groups = {};
  const shell = memoryOf(shellPid);
  if (!shell) return groups;
  groups.shell = addMemory({}, shell);
  // Under the shell: WebKit's processes by name; kestrel with whatever it starts.
  const service = new Set();
  for (const pid of processesUnder(shellPid)) {
    const stat = readStat(pid);
    if (!stat) continue;
    if (stat.comm.startsWith("kestrel") || service.has(stat.ppid)) service.add(pid);
    const group = stat.comm.startsWith("WebKitWebProces") ? "web" : stat.comm.startsWith("WebKitNetworkPr") ? "network" : service.has(pid) ? "service" : "other";
    const m = memoryOf(pid);
    if (m) groups[group] = addMemory(groups[group] ?? {}, m);
  }
  for (const key of Object.keys(groups)) groups[key] = roundMemory(groups[key]);
  return groups;
}

/**
 * What each session's memory did: per group, the resident and anonymous MB after the first
 * burst, at 10 min, at the end and at the peak, and the growth per 10 minutes over the session's
 * second half (a least-squares line through its samples).
 */
function memorySummary(samples) {
  const bySession = new Map();
  for (const s of samples) {
    if (!bySession.has(s.session)) bySession.set(s.session, []);
    bySession.get(s.session).push(s);
  }
  const result = [];
  for (const [session, list] of bySession) {
    const span = list[list.length - 1].min - list[0].min;
    const firstBurst = list.find((s) => s.event === "burst");
    const tenMinutes = list.find((s) => s.min - list[0].min >= 10);
    const secondHalf = list.filter((s) => s.min - list[0].min >= span / 2);
    const groups = [...new Set(list.flatMap((s) => Object.keys(s.memory)))];
    for (const group of groups) {
      const of = (s, key) => s?.memory[group]?.[key];
      const slope = (key) => {
        const points = secondHalf.filter((s) => of(s, key) !== undefined).map((s) => [s.min, of(s, key)]);
        if (points.length < 3) return undefined;
        const mx = points.reduce((a, [x]) => a + x, 0) / points.length;
        const my = points.reduce((a, [, y]) => a + y, 0) / points.length;
        const sxx = points.reduce((a, [x]) => a + (x - mx) ** 2, 0);
        return sxx ? (10 * points.reduce((a, [x, y]) => a + (x - mx) * (y - my), 0)) / sxx : undefined;
      };
      const tens = () => {
        const windows = [];
        for (const s of list) {
          if (of(s, "rss") === undefined) continue;
          const i = Math.floor((s.min - list[0].min) / 10);
          (windows[i] ??= []).push(of(s, "rss"));
        }
        return windows.map((w) => (w ? Math.round([...w].sort((x, y) => x - y)[Math.floor(w.length / 2)]) : null));
      };
      const peak = list.reduce((best, s) => (of(s, "rss") > (of(best, "rss") ?? -1) ? s : best), list[0]);
      const at = (s) => (s && s.memory[group] ? { min: Math.round((s.min - list[0].min) * 10) / 10, rss: of(s, "rss"), anon: of(s, "anon") } : undefined);
      result.push({
        session,
        group,
        minutes: Math.round(span * 10) / 10,
        afterFirstBurst: at(firstBurst),
        at10min: at(tenMinutes),
        end: at(list.findLast((s) => s.memory[group])),
        peak: at(peak),
        growthPer10min: { rss: Math.round((slope("rss") ?? NaN) * 10) / 10, anon: Math.round((slope("anon") ?? NaN) * 10) / 10 },
        // The resident MB's median in each 10 minutes: the level with the swings of playback taken out.
        medianPer10min: tens(),
      });
    }
  }
  return result;
}

/** Every thread's backtrace of a running process, or of a core. */
async function backtraces(args, file) {
  const r = await run("gdb", ["-q", "-batch", "-nx", "-ex", "set pagination off", "-ex", "set print frame-arguments none", "-ex", "thread apply all bt 40", ...args], { timeoutMs: 180_000 });
  fs.writeFileSync(file, r.stdout + r.stderr);
  return r.stdout;
}
/** The first frames of the thread gdb names first (the crashing or main one), one line. */
function summary(trace, frames = 8) {
  const lines = trace.split("\n");
  const start = lines.findIndex((l) => /^Thread 1 /.test(l));
  const out = [];
  for (let i = start < 0 ? 0 : start + 1; i < lines.length && out.length < frames; i += 1) {
    const m = /^#\d+\s+(?:0x[0-9a-f]+ in )?(.*?)(?: \(.*)?(?: at | from |$)/.exec(lines[i]);
    if (!m) {
      if (out.length) break;
      continue;
    }
    out.push(m[1].replace(/\s+\(.*$/, "") || "??");
  }
  return out.join(" < ");
}

// ---- the movies ------------------------------------------------------------------------

async function makeFixtures() {
  fs.mkdirSync(fixtures, { recursive: true });
  // Three phone-like ten-second portrait clips, each its own colour, with sound.
  const clips = [];
  for (const [k, hue] of [[1, 0], [2, 120], [3, 240]]) {
    const file = path.join(fixtures, `soak-${k}.mov`);
    if (!fs.existsSync(file)) {
      const tmp = `${file}.tmp.mov`;
      const r = await run("ffmpeg", ["-hide_banner", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=1080x1920:r=30:d=10", "-f", "lavfi",
        "-i", `sine=f=${220 * k}:d=10`, "-vf", `noise=alls=14:allf=t+u,hue=h=${hue}`, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
        "-g", "30", "-b:v", "16000k", "-maxrate", "17600k", "-bufsize", "16000k", "-c:a", "aac", "-b:a", "128k", "-shortest", tmp], { timeoutMs: 600_000 });
      if (r.code !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
      fs.renameSync(tmp, file);
    }
    clips.push(file);
  }
  return clips;
}

/** The movies in a home's Videos folder (hard links: the file server serves what lies in its folders). */
function placeMovies(home, clips) {
  fs.mkdirSync(path.join(home, "Videos"), { recursive: true });
  fs.mkdirSync(path.join(home, "Pictures"), { recursive: true });
  return clips.map((clip) => {
    const to = path.join(home, "Videos", path.basename(clip));
    try {
      fs.linkSync(clip, to);
    } catch {
      fs.copyFileSync(clip, to);
    }
    return to;
  });
}

// ---- where things are ------------------------------------------------------------------

/** Runs the test build with soak-layout.js and answers its input requests with xdotool. */
async function calibrate(clips) {
  const { xvfb, display } = await startXvfb();
  const root = path.join(out, "layout");
  const home = path.join(root, "home");
  fs.mkdirSync(path.join(root, "app"), { recursive: true });
  fs.copyFileSync(probeShell, path.join(root, "app/pantile"));
  fs.chmodSync(path.join(root, "app/pantile"), 0o755);
  try {
    fs.symlinkSync(kestrel, path.join(root, "app/kestrel"));
  } catch {}
  const movies = placeMovies(home, clips);
  const env = shellEnv(home, display);
  const shell = spawn(path.join(root, "app/pantile"), [path.join(here, "soak-layout.js")], { env, stdio: ["pipe", "pipe", "pipe"] });
  shell.stderr.pipe(fs.createWriteStream(path.join(root, "shell.log")));
  shell.stdin.write(JSON.stringify({ movies }) + "\n");
  const xenv = { ...process.env, DISPLAY: display };
  let layout;
  const reports = probeReports(shell);
  const ended = new Promise((resolve) => shell.on("exit", resolve));
  await run("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Tessel$", "windowfocus", "--sync", "%1"], { env: xenv, timeoutMs: 60_000 });
  const window = await windowGeometry(xenv);
  for await (const report of reports) {
    if (report.kind === "input") {
      await run("xdotool", report.args, { env: xenv });
      shell.stdin.write("ok\n");
    } else if (report.kind === "query") {
      const r = await run("xdotool", report.args, { env: xenv });
      shell.stdin.write(`${r.code}\n`);
    } else if (report.kind === "shot") {
      await run("import", ["-display", display, "-window", "root", path.join(root, `${report.name}.png`)], { env: xenv });
      shell.stdin.write("ok\n");
    } else if (report.kind === "layout") {
      layout = report;
    } else if (report.kind === "error") {
      log(`layout: ${report.message}`);
    }
  }
  await ended;
  xvfb.kill();
  if (!layout) throw new Error(`the layout probe gave no layout (see ${root})`);
  // Where the page lies inside the window: the soak finds the window, and so the page.
  layout.inWindow = { x: layout.page.x - window.x, y: layout.page.y - window.y };
  fs.writeFileSync(path.join(out, "layout.json"), JSON.stringify(layout, null, 1));
  return layout;
}

async function windowGeometry(xenv) {
  const r = await run("xdotool", ["search", "--onlyvisible", "--name", "^Tessel$", "getwindowgeometry", "--shell", "%1"], { env: xenv });
  const x = Number(/X=(-?\d+)/.exec(r.stdout)?.[1]);
  const y = Number(/Y=(-?\d+)/.exec(r.stdout)?.[1]);
  if (!Number.isFinite(x) || !Number.isFinite(y)) throw new Error(`no window: ${r.stdout} ${r.stderr}`);
  return { x, y };
}

// ---- one session of the shipped shell ---------------------------------------------------

const totals = { sessions: 0, commands: 0, crashes: [], hangs: [], unanswered: 0, loads: [] };
const memorySamples = [];

class Session {
  constructor(index, layout, clips) {
    this.index = index;
    this.layout = layout;
    this.dir = path.join(out, `session-${index}`);
    this.home = path.join(this.dir, "home");
    this.cores = path.join(this.dir, "cores");
    fs.mkdirSync(this.cores, { recursive: true });
    this.movies = placeMovies(this.home, clips);
    this.exports = path.join(this.home, "Exports");
    fs.mkdirSync(this.exports, { recursive: true });
    this.ended = null; // why it ended
    this.filled = new Set();
    this.template = null;
    this.lastMessageAt = Date.now();
  }

  async start() {
    const { xvfb, display } = await startXvfb();
    this.xvfb = xvfb;
    this.display = display;
    this.xenv = { ...process.env, DISPLAY: display };
    // Core dumps on, into the session's own folder (a core is named "core" in the folder a
    // process runs in, which the shell and the page's process share here).
    this.program = shipped;
    const args = [];
    if (counting) {
      // The test build in a bundle of links to the shipped one's files, so the service finds
      // its Photos helper where it looks, beside itself.
      const contents = path.join(this.dir, "Tessel.app/Contents");
      const bundle = path.dirname(path.dirname(shipped));
      fs.mkdirSync(path.join(contents, "MacOS"), { recursive: true });
      for (const name of fs.readdirSync(bundle)) if (name !== "MacOS") fs.symlinkSync(path.join(bundle, name), path.join(contents, name));
      for (const name of fs.readdirSync(path.dirname(shipped))) {
        if (name !== "pantile") fs.symlinkSync(path.join(path.dirname(shipped), name), path.join(contents, "MacOS", name));
      }
      this.program = path.join(contents, "MacOS/pantile");
      fs.copyFileSync(probeShell, this.program);
      fs.chmodSync(this.program, 0o755);
      args.push(path.join(here, "soak-count.js"));
    }
    this.shell = spawn("bash", ["-c", 'ulimit -c unlimited; exec "$0" "$@"', this.program, ...args], { env: shellEnv(this.home, display), cwd: this.cores,
      stdio: ["ignore", counting ? "pipe" : "ignore", "pipe"] });
    if (counting) {
      (async () => {
        for await (const report of probeReports(this.shell)) if (report.kind === "count") this.pageCounts = { at: clock(), ...report };
      })().catch(() => {});
    }
    this.shellPid = this.shell.pid;
    this.exit = new Promise((resolve) => this.shell.on("exit", (code, signal) => resolve({ code, signal })));
    this.exit.then((e) => {
      this.exited = e;
    });
    const stderr = fs.createWriteStream(path.join(this.dir, "shell.log"));
    let pending = "";
    this.shell.stderr.on("data", (d) => {
      stderr.write(d);
      pending += d;
      let n;
      while ((n = pending.indexOf("\n")) >= 0) {
        this.shellSaid(pending.slice(0, n));
        pending = pending.slice(n + 1);
      }
    });
    totals.sessions += 1;
    log(`session ${this.index}: shell ${this.shellPid} on ${display}, home ${this.home}`);
    await this.xdo("search", "--sync", "--onlyvisible", "--name", "^Tessel$", "windowfocus", "--sync", "%1");
    const window = await windowGeometry(this.xenv);
    this.page = { x: window.x + this.layout.inWindow.x, y: window.y + this.layout.inWindow.y };
    this.watch = setInterval(() => this.look(), 500);
    this.since = Date.now();
    this.memoryWatch = setInterval(() => this.sampleMemory("tick"), memoryEveryMs);
    this.sampleMemory("start");
  }

  shellSaid(line) {
    if (line.includes("the page's process ended")) {
      this.note(`the page's process ended: ${line}`);
      this.pageCrashed = line;
    } else if (line.includes("stopped answering")) {
      totals.unanswered += 1;
      this.note("the shell says the page stopped answering");
      this.unansweredAt = Date.now();
    } else if (line.includes("answers again")) {
      this.note("the shell says the page answers again");
      this.unansweredAt = undefined;
    }
  }

  note(text) {
    log(`  session ${this.index}: ${text}`);
  }

  /** The page's process: the web process under the shell. */
  webProcess() {
    if (this.web && readStat(this.web)?.comm.startsWith("WebKitWebProces")) return this.web;
    this.web = processesUnder(this.shellPid).find((p) => readStat(p)?.comm.startsWith("WebKitWebProces"));
    return this.web;
  }

  /** One line of memory.jsonl: each group's memory now, and with --count what the page holds. */
  sampleMemory(event) {
    const memory = memoryGroups(this.shellPid);
    if (!Object.keys(memory).length) return;
    const sample = { at: clock(), min: Math.round(((Date.now() - started) / 60_000) * 1000) / 1000, session: this.index, event, load: os.loadavg()[0] };
    if (event === "burst") sample.burst = this.lastKind;
    sample.memory = memory;
    if (this.pageCounts) sample.page = this.pageCounts;
    memorySamples.push(sample);
    fs.writeSync(memoryFile, JSON.stringify(sample) + "\n");
  }

  /** Every 500 ms: how the page's main thread stands. */
  look() {
    const web = this.webProcess();
    if (!web || this.ended) return;
    const stat = readStat(web);
    const wchan = readText(`/proc/${web}/task/${web}/wchan`);
    const inFutex = stat && stat.state !== "R" && /futex/.test(wchan);
    if (inFutex) {
      this.futexSince ??= Date.now();
    } else {
      this.futexSince = undefined;
    }
    const blockedMs = this.futexSince ? Date.now() - this.futexSince : 0;
    const silentMs = this.unansweredAt ? Date.now() - this.unansweredAt : 0;
    if ((blockedMs >= 10_000 || silentMs >= 20_000) && !this.hang) {
      this.hang = { at: clock(), web, wchan, blockedMs, silentMs, lastCommand: this.lastCommand };
      this.note(`HANG: the page's main thread ${blockedMs ? `waits in ${wchan} for ${(blockedMs / 1000).toFixed(1)} s` : `has not answered for ${(silentMs / 1000).toFixed(1)} s`} (last command: ${this.lastCommand})`);
    }
  }

  async xdo(...args) {
    const r = await run("xdotool", args.map(String), { env: this.xenv, timeoutMs: 30_000 });
    return r.code === 0;
  }
  /** One command a person gives, as X input; counted and printed. */
  async send(name, ...args) {
    totals.commands += 1;
    this.lastCommand = name;
    this.lastCommandAt = Date.now();
    log(`send ${name}`);
    return this.xdo(...args);
  }
  at(rect, fx = 0.5, fy = 0.5) {
    return [Math.round(this.page.x + rect.x + rect.width * fx), Math.round(this.page.y + rect.y + rect.height * fy)];
  }
  async clickAt(name, rect, fx, fy) {
    const [x, y] = this.at(rect, fx, fy);
    return this.send(name, "mousemove", x, y, "sleep", "0.1", "click", "1");
  }
  async drag(name, from, to, holdMs = 200) {
    const [[x0, y0], [x1, y1]] = [from, to];
    return this.send(name, "mousemove", x0, y0, "sleep", "0.1", "mousedown", "1", "sleep", "0.1", "mousemove", x0 + 6, y0 + 3, "sleep", "0.1",
      "mousemove", Math.round((x0 + x1) / 2), Math.round((y0 + y1) / 2), "sleep", "0.1", "mousemove", x1, y1, "sleep", (holdMs / 1000).toFixed(2), "mouseup", "1");
  }
  /** Whether a window with this title shows. */
  async shows(title) {
    return this.xdo("search", "--onlyvisible", "--name", title);
  }
  async waitFor(title, ms) {
    for (const end = Date.now() + ms; Date.now() < end; ) {
      if (await this.shows(title)) return true;
      if (this.over()) return false;
      await sleep(250);
    }
    return false;
  }
  /** The session is over: the shell ended, the page crashed or hangs. */
  over() {
    return !!(this.exited || this.pageCrashed || this.hang);
  }

  // ---- what a person does -------------------------------------------------------------

  async dropClips() {
    const source = spawn(dragSource, this.movies, { env: this.xenv, stdio: "ignore" });
    await this.xdo("search", "--sync", "--onlyvisible", "--name", "^tessel-drag-source$");
    await sleep(300);
    const stage = this.at(this.layout.cards[Object.keys(this.layout.cards)[0]]);
    await this.send("drop the three clips onto the window", "mousemove", 60, 60, "sleep", "0.3", "mousedown", "1", "sleep", "0.3", "mousemove", 80, 80,
      "sleep", "0.3", "mousemove", stage[0] - 40, stage[1], "sleep", "0.3", "mousemove", ...stage, "sleep", "0.5", "mouseup", "1");
    await sleep(800);
    source.kill();
  }
  async chooseInFileDialog() {
    await this.clickAt("add a clip with the file dialog", this.layout.addFiles);
    if (!(await this.waitFor("^选择视频或 Live Photo$", 15_000))) return this.note("the file dialog did not open");
    await this.send("type a clip's path into the file dialog", "search", "--onlyvisible", "--name", "^选择视频或 Live Photo$", "windowfocus", "--sync", "%1",
      "sleep", "0.3", "key", "ctrl+l", "sleep", "0.2", "type", "--delay", "15", pick(this.movies));
    await this.send("choose it", "sleep", "0.3", "key", "Return");
    for (let i = 0; i < 40 && (await this.shows("^选择视频或 Live Photo$")); i += 1) await sleep(250);
  }
  cells() {
    return this.template ? this.template.cells : [];
  }
  async chooseTemplate(template) {
    await this.clickAt(`template ${template.id.split("，")[0]}`, template.rect);
    this.template = template;
  }
  async fill(cell) {
    const name = pick(Object.keys(this.layout.cards));
    await this.drag(`fill ${cell.id} with ${name}`, this.at(this.layout.cards[name], 0.5, 0.6), this.at(cell.rect));
    this.filled.add(cell.id);
    await sleep(between(800, 2000));
  }
  /** A filled cell of the template chosen, selected (the timeline shows its clip). */
  async selectFilled() {
    const full = this.cells().filter((c) => this.filled.has(c.id));
    if (!full.length) await this.fill(pick(this.cells()));
    const cell = pick(this.cells().filter((c) => this.filled.has(c.id)));
    await this.clickAt(`select ${cell.id}`, cell.rect, 0.3, 0.5);
    await sleep(500);
  }
  async clear(cell) {
    // Selected, the cell shows its actions at its bottom right; the last one clears it.
    await this.clickAt(`select ${cell.id}`, cell.rect, 0.3, 0.5);
    await sleep(400);
    const [x, y] = [this.page.x + cell.rect.x + cell.rect.width - 25, this.page.y + cell.rect.y + cell.rect.height - 25];
    await this.send(`clear ${cell.id}`, "mousemove", x, y, "sleep", "0.2", "click", "1");
    this.filled.delete(cell.id);
  }
  async stageBackground() {
    const { x, y } = this.layout.stage;
    await this.send("click the stage's background", "mousemove", this.page.x + x, this.page.y + y, "sleep", "0.1", "click", "1");
  }
  async space() {
    await this.send("Space", "key", "space");
  }
  async hold(ms) {
    const { x, y } = this.layout.stage;
    await this.send(`hold the stage ${(ms / 1000).toFixed(1)} s`, "mousemove", this.page.x + x, this.page.y + y, "sleep", "0.1", "mousedown", "1", "sleep", (ms / 1000).toFixed(2), "mouseup", "1");
  }
  async duration(index) {
    const { rect, options } = this.layout.duration;
    const label = `${(Number(options[index]) / 1000).toFixed(1)} s`;
    // The list opens as a menu of its own; Home and Down steps reach the option.
    const [x, y] = this.at(rect);
    const keys = ["key", "Home"];
    for (let i = 0; i < index; i += 1) keys.push("key", "Down");
    await this.send(`Live duration ${label}`, "mousemove", x, y, "sleep", "0.1", "click", "1", "sleep", "0.5", ...keys, "sleep", "0.1", "key", "Return");
  }
  async scrubTimeline() {
    const { selection, viewport } = this.layout.timeline;
    const from = this.at(selection, 0.5, 0.5);
    const dx = Math.round(between(-0.3, 0.3) * viewport.width);
    await this.drag(`drag the timeline's selection ${dx} px`, from, [from[0] + dx, from[1]]);
  }
  async scrubLoupe() {
    const rect = this.layout.loupe;
    const from = this.at(rect, between(0.1, 0.9), 0.5);
    const to = this.at(rect, between(0.1, 0.9), 0.5);
    await this.drag("drag the key-frame loupe", from, to, 400);
  }
  async openExport() {
    await this.clickAt("open the export dialog", this.layout.exportButton);
    await sleep(800);
    await this.shot("export-dialog");
  }
  async exportToFolder() {
    const { destinations, exportButton } = this.layout.exportDialog;
    const folder = Object.keys(destinations).find((d) => /文件夹/.test(d));
    await this.openExport();
    if (folder) await this.clickAt(`destination ${folder}`, destinations[folder]);
    await this.clickAt("export", exportButton);
    const title = "^选择 Live Photo 配对文件的保存位置$";
    if (!(await this.waitFor(title, 15_000))) return this.note("the folder dialog did not open");
    await this.send("type the export folder", "search", "--onlyvisible", "--name", title, "windowfocus", "--sync", "%1", "sleep", "0.3", "key", "ctrl+l",
      "sleep", "0.2", "type", "--delay", "15", this.exports + "/");
    await this.send("choose it", "sleep", "0.3", "key", "Return");
    for (let i = 0; i < 20 && (await this.shows(title)); i += 1) {
      await sleep(500);
      if (i === 4) await this.send("choose it again", "search", "--onlyvisible", "--name", title, "windowfocus", "--sync", "%1", "sleep", "0.3", "key", "Return");
    }
    const before = fs.readdirSync(this.exports).length;
    for (const end = Date.now() + 120_000; Date.now() < end && !this.over(); ) {
      if (fs.readdirSync(this.exports).length > before) break;
      await sleep(1000);
    }
    this.note(`exports in the folder: ${fs.readdirSync(this.exports).length}`);
    await sleep(1500);
    await this.focusWindow();
    await this.send("close the result", "key", "Escape");
  }
  async saveToPhotos(answers) {
    const { destinations, exportButton } = this.layout.exportDialog;
    const photos = Object.keys(destinations).find((d) => /照片/.test(d));
    await this.openExport();
    if (photos) await this.clickAt(`destination ${photos}`, destinations[photos]);
    await this.clickAt("save to Photos", exportButton);
    await sleep(1000);
    await this.shot("saving");
    let refusals = 0;
    for (const answer of answers) {
      // The permission window is the Photos worker's own, titled "Tessel" like the main one:
      // the one that is not the shell's.
      let id;
      for (const end = Date.now() + 60_000; !id && Date.now() < end && !this.over(); ) {
        const r = await run("xdotool", ["search", "--onlyvisible", "--name", "^Tessel$"], { env: this.xenv });
        const ids = r.stdout.split("\n").filter(Boolean);
        for (const w of ids) {
          const pid = await run("xdotool", ["getwindowpid", w], { env: this.xenv });
          if (Number(pid.stdout) !== this.shellPid) id = w;
        }
        if (!id) await sleep(500);
      }
      if (!id) return this.note("no permission window came");
      // Its two buttons, "不允许" and "允许", share its bottom row, half each.
      const geometry = await run("xdotool", ["getwindowgeometry", "--shell", id], { env: this.xenv });
      const g = Object.fromEntries(geometry.stdout.split("\n").filter((l) => l.includes("=")).map((l) => l.split("=")).map(([k, v]) => [k, Number(v)]));
      await this.shot("permission");
      const x = Math.round(g.X + g.WIDTH * (answer === "allow" ? 0.75 : 0.25));
      await this.send(`permission window: ${answer}`, "mousemove", x, g.Y + g.HEIGHT - 14, "sleep", "0.2", "click", "1");
      await sleep(3000);
      if (answer !== "allow") {
        refusals += 1;
        // The page offers to ask again: first as its main button, after a second refusal as
        // the one after it (the main one then saves to a folder instead). The view's close
        // button has the focus first.
        await this.focusWindow();
        const tabs = refusals >= 2 ? ["key", "Tab", "sleep", "0.2", "key", "Tab"] : ["key", "Tab"];
        await this.send("ask again (重新授权并保存)", ...tabs, "sleep", "0.2", "key", "Return");
      }
    }
    await sleep(8000);
    await this.focusWindow();
    await this.shot("saved");
    await this.send("close the result", "key", "Escape");
    await sleep(500);
    await this.shot("closed");
  }
  /** SHOTS=1: the screen, to see what the soak did. */
  async shot(name) {
    if (process.env.SHOTS) await run("import", ["-display", this.display, "-window", "root", path.join(this.dir, `${clock().replace(/:/g, "")}-${name}.png`)]);
  }
  async focusWindow() {
    await this.xdo("search", "--onlyvisible", "--name", "^Tessel$", "windowfocus", "%1");
  }

  // ---- bursts ---------------------------------------------------------------------------

  /** Closes whatever window of the shell's an earlier burst left open beside the main one. */
  async tidy() {
    const r = await run("xdotool", ["search", "--onlyvisible", "--pid", String(this.shellPid)], { env: this.xenv });
    for (const id of r.stdout.split("\n").filter(Boolean)) {
      const name = await run("xdotool", ["getwindowname", id], { env: this.xenv });
      if (name.stdout.trim() === "Tessel" || name.stdout.trim() === "") continue;
      await this.send(`close the window "${name.stdout.trim()}"`, "windowfocus", "--sync", id, "sleep", "0.2", "key", "Escape");
    }
  }

  async burst() {
    await this.tidy();
    const templates = this.layout.templates;
    const three = templates.filter((t) => t.cells.length === 3);
    const kinds = ["fill", "clear", "template", "duration", "space", "hold", "timeline", "loupe", "export", "photos", "file dialog", "drop"];
    // --only KIND,KIND: those bursts alone, to try one part of the soak.
    const only = option("only", "").split(",").filter(Boolean);
    const weights = [4, 2, 3, 3, 2, 2, 2, 2, 1, 1, 0.5, 0.5].map((w, i) => (only.length && !only.includes(kinds[i]) ? 0 : w));
    let r = random() * weights.reduce((a, b) => a + b, 0);
    let kind = kinds[0];
    for (const [i, w] of weights.entries()) {
      if ((r -= w) <= 0) {
        kind = kinds[i];
        break;
      }
    }
    this.lastKind = kind;
    const cells = this.cells();
    const empty = cells.filter((c) => !this.filled.has(c.id));
    const full = cells.filter((c) => this.filled.has(c.id));
    switch (kind) {
      case "fill":
        if (!empty.length) return this.duration(Math.floor(random() * this.layout.duration.options.length));
        for (const cell of empty) await this.fill(cell);
        return;
      case "clear":
        if (!full.length) return this.fill(pick(cells));
        return this.clear(pick(full));
      case "template": {
        await this.chooseTemplate(random() < 0.6 ? pick(three) : pick(templates));
        // Cells keep their clips by id across templates.
        return;
      }
      case "duration": {
        // With three cells playing: a three-cell template, filled; a cell filled anew (the
        // fill selects it and the collage replays) or one selected; the duration changed, and
        // changed again while the replay of the first change runs.
        if (this.cells().length !== 3) await this.chooseTemplate(pick(three));
        for (const cell of this.cells().filter((c) => !this.filled.has(c.id))) await this.fill(cell);
        if (random() < 0.5) {
          const cell = pick(this.cells());
          await this.clear(cell);
          await sleep(between(300, 1000));
          await this.fill(cell);
        } else {
          await this.selectFilled();
        }
        const options = this.layout.duration.options;
        await this.duration(Math.floor(random() * options.length));
        await sleep(between(200, 1500));
        return this.duration(random() < 0.5 ? options.length - 1 : Math.floor(random() * options.length));
      }
      case "space":
        await this.stageBackground();
        await this.space();
        await sleep(between(500, 3000));
        return this.space();
      case "hold":
        return this.hold(between(300, 4000));
      case "timeline":
        await this.selectFilled();
        return this.scrubTimeline();
      case "loupe":
        await this.selectFilled();
        return this.scrubLoupe();
      case "export":
        if (empty.length) for (const cell of empty) await this.fill(cell);
        return this.exportToFolder();
      case "photos":
        if (empty.length) for (const cell of empty) await this.fill(cell);
        if (!this.photosAllowed || random() < 0.6) {
          // Forgotten with the product's own tool, so the permission window asks again.
          for (const client of ["com.orvane.tessel.photos-helper", "com.orvane.tessel"]) {
            await run(path.join(path.dirname(shipped), "tessel-photo-permissions"), ["reset", "All", client], { env: shellEnv(this.home, this.display) });
          }
          await this.saveToPhotos(pick([["deny", "deny", "allow"], ["deny", "allow"], ["allow"]]));
          this.photosAllowed = true;
          return;
        }
        return this.saveToPhotos([]);
      case "file dialog":
        return this.chooseInFileDialog();
      case "drop":
        return this.dropClips();
    }
  }

  /** Bursts with idle gaps until the time is up or the session is over. */
  async drive(until) {
    // The first-run guide, then the clips, then a three-cell template filled.
    await sleep(4000);
    if (this.layout.guide) await this.clickAt("close the first-run guide", this.layout.guide);
    await sleep(1000);
    await this.dropClips();
    await sleep(4000);
    await this.chooseTemplate(pick(this.layout.templates.filter((t) => t.cells.length === 3)));
    let shot = 0;
    while (Date.now() < until && !this.over()) {
      await this.burst();
      if (this.over()) break;
      this.sampleMemory("burst");
      // SHOTS=1: the screen after each burst, to see what the soak did.
      await this.shot(`burst-${(shot += 1)}`);
      const gap = between(9000, 12000);
      log(`idle ${(gap / 1000).toFixed(1)} s`);
      await sleep(gap);
      const load = os.loadavg()[0];
      totals.loads.push(load);
    }
  }

  async finish() {
    clearInterval(this.watch);
    clearInterval(this.memoryWatch);
    if (!this.exited) this.sampleMemory("end");
    if (this.hang) {
      const trace = await backtraces(["-p", String(this.hang.web)], path.join(this.dir, `hang-${this.hang.web}.txt`));
      // Still hung a while later: the same wait, not a slow moment.
      await sleep(20_000);
      const still = this.webProcess() === this.hang.web && /futex/.test(readText(`/proc/${this.hang.web}/task/${this.hang.web}/wchan`));
      const again = await backtraces(["-p", String(this.hang.web)], path.join(this.dir, `hang-${this.hang.web}-later.txt`));
      totals.hangs.push({ session: this.index, ...this.hang, still, main: summary(trace), later: summary(again) });
      log(`HANG in session ${this.index} (${still ? "still hung 20 s later" : "it went on later"}): main thread ${summary(trace, 14)}`);
      log(`  backtraces: ${path.join(this.dir, `hang-${this.hang.web}.txt`)}`);
    }
    if (!this.exited) {
      this.shell.kill("SIGTERM");
      const timer = setTimeout(() => this.shell.kill("SIGKILL"), 15_000);
      await this.exit;
      clearTimeout(timer);
    }
    const { code, signal } = this.exited;
    const cores = fs.readdirSync(this.cores).filter((f) => f.startsWith("core"));
    if (signal && signal !== "SIGTERM" && signal !== "SIGKILL") {
      const core = cores[0] ? path.join(this.cores, cores[0]) : undefined;
      const trace = core ? await backtraces([this.program, core], path.join(this.dir, "crash-shell.txt")) : "";
      totals.crashes.push({ session: this.index, what: "shell", signal, at: clock(), last: this.lastCommand, sinceLastCommandMs: Date.now() - this.lastCommandAt, top: summary(trace) });
      log(`CRASH of the shell in session ${this.index}: ${signal}; ${summary(trace, 14)}`);
    } else if (this.pageCrashed) {
      const core = cores[0] ? path.join(this.cores, cores[0]) : undefined;
      const trace = core ? await backtraces(["/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess", core], path.join(this.dir, "crash-page.txt")) : "";
      totals.crashes.push({ session: this.index, what: "page", at: clock(), last: this.lastCommand, top: summary(trace) });
      log(`CRASH of the page's process in session ${this.index}; ${summary(trace, 14)}`);
    }
    log(`session ${this.index} ended (shell exit ${code ?? signal})`);
    this.xvfb.kill();
  }
}

// ---- the soak ---------------------------------------------------------------------------

const clips = await makeFixtures();
log(`soak of ${shipped} for ${minutes} min, seed ${seed}, in ${out}`);
const layout = fs.existsSync(path.join(out, "layout.json")) ? JSON.parse(fs.readFileSync(path.join(out, "layout.json"), "utf8")) : await calibrate(clips);
log(`layout: ${layout.templates.length} templates, durations ${layout.duration.options.join(" ")}`);
const until = started + minutes * 60_000;
let index = 0;
while (Date.now() < until) {
  const session = new Session((index += 1), layout, clips);
  await session.start();
  try {
    await session.drive(until);
  } catch (error) {
    log(`session ${session.index}: ${error.stack || error}`);
  }
  await session.finish();
}
const ran = (Date.now() - started) / 60_000;
const loads = totals.loads.length ? `${Math.min(...totals.loads).toFixed(1)}-${Math.max(...totals.loads).toFixed(1)}` : "-";
log(`done: ${ran.toFixed(1)} min, ${totals.sessions} sessions, ${totals.commands} commands, ${totals.crashes.length} crashes, ${totals.hangs.length} hangs, ` +
  `${totals.unanswered} times the page stopped answering, load ${loads}`);
for (const c of totals.crashes) log(`  crash (${c.what}) in session ${c.session} at ${c.at} after "${c.last}": ${c.top}`);
for (const h of totals.hangs) log(`  hang in session ${h.session} at ${h.at} after "${h.lastCommand}": ${h.main}`);
const memory = memorySummary(memorySamples);
fs.writeFileSync(path.join(out, "totals.json"), JSON.stringify({ minutes: ran, ...totals, memory }, null, 1));
log("memory, MB resident / anonymous (minutes into the session):");
const mbAt = (p) => (p ? `${p.rss.toFixed(0)} / ${p.anon.toFixed(0)} (${p.min})` : "-");
for (const m of memory) {
  log(`  session ${m.session} ${m.group.padEnd(8)} first burst ${mbAt(m.afterFirstBurst)}, 10 min ${mbAt(m.at10min)}, end ${mbAt(m.end)}, ` +
    `peak ${mbAt(m.peak)}; second half ${m.growthPer10min.rss} / ${m.growthPer10min.anon} per 10 min over ${m.minutes} min; ` +
    `resident median by 10 min ${m.medianPer10min.join(" ")}`);
}
