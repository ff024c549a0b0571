// The page's browser tests' host: the built page in headless Chromium, with a test bridge
// standing in for the desktop shell, and the helpers the scenarios share (fixture movies made
// with the ffmpeg program, a one-request service, the library and stage actions).
//
// The host serves the built page on 127.0.0.1 and installs `window.__tesselBridge` before the
// page's script runs. Its commands are carried out here in Node: `spawn` starts the real media
// service, or is refused as the shell would refuse it when the scenario runs without one; the
// child's output lines are forwarded to the page as events, and window and URL commands are
// recorded. Local files are served as the shell's loopback file server would. Screenshots go
// to TESSEL_TEST_ARTIFACTS.
//
// Each scenario is a file of its own (`*-test.mjs` beside this one) that hands its checks to
// `runPage`. Environment: TESSEL_WEBUI_DIST (built page), TESSEL_KESTREL_CANDIDATES
// (":"-separated paths of the service executable; the first that exists is used),
// TESSEL_TEST_ARTIFACTS. Exit status 77 means skipped (the service is not built yet).

import { spawn } from "node:child_process";
import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync, accessSync, constants, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

import { check, expect, finish, waitFor } from "./checks.mjs";

const dist = path.resolve(process.env.TESSEL_WEBUI_DIST ?? "dist");
export const artifacts = path.resolve(process.env.TESSEL_TEST_ARTIFACTS ?? "test-artifacts");
const chromiumPath = "/usr/bin/chromium";

function findKestrel() {
  const candidates = (process.env.TESSEL_KESTREL_CANDIDATES ?? "").split(":").filter(Boolean);
  for (const candidate of candidates) {
    try {
      accessSync(candidate, constants.X_OK);
      if (statSync(candidate).isFile()) return { found: candidate, candidates };
    } catch {
      // not this one
    }
  }
  return { found: undefined, candidates };
}

// ---- a small static server for the built page ---------------------------------------------

const contentTypes = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".jpg": "image/jpeg",
  ".mp4": "video/mp4",
  ".m4v": "video/mp4",
  ".mov": "video/quicktime",
  ".usdz": "model/vnd.usdz+zip",
};

const assetPrefix = "/asset-token/";
const assetRequests = [];
const lateAssets = new Map();

/**
 * Serves `file` late, as a slow disk or a busy machine would: its requests wait until the
 * returned function is called, and are then sent at `bytesPerSecond`.
 */
export function serveLate(file, bytesPerSecond) {
  let open;
  const opened = new Promise((resolve) => (open = resolve));
  lateAssets.set(file, { opened, bytesPerSecond });
  return () => open();
}

async function sendSlowly(stream, response, bytesPerSecond) {
  response.on("close", () => stream.destroy());
  try {
    for await (const chunk of stream) {
      if (response.destroyed) return;
      response.write(chunk);
      await new Promise((resolve) => setTimeout(resolve, (chunk.length / bytesPerSecond) * 1000));
    }
    response.end();
  } catch {
    response.destroy();
  }
}

// Local files as the shell's loopback server gives them: byte ranges, the media type by name.
function serveAsset(request, response, file) {
  assetRequests.push(file);
  const late = lateAssets.get(file);
  if (late) {
    late.opened.then(() => sendAsset(request, response, file, late.bytesPerSecond));
    return;
  }
  sendAsset(request, response, file);
}

function sendAsset(request, response, file, bytesPerSecond) {
  const send = (options) => {
    if (bytesPerSecond) sendSlowly(createReadStream(file, { ...options, highWaterMark: 16 * 1024 }), response, bytesPerSecond);
    else createReadStream(file, options).pipe(response);
  };
  if (!existsSync(file) || !statSync(file).isFile()) {
    response.writeHead(404).end();
    return;
  }
  const size = statSync(file).size;
  const type = contentTypes[path.extname(file).toLowerCase()] ?? "application/octet-stream";
  const range = /^bytes=(\d*)-(\d*)$/.exec(request.headers.range ?? "");
  if (range) {
    const start = range[1] === "" ? Math.max(0, size - Number(range[2])) : Number(range[1]);
    const end = range[1] !== "" && range[2] !== "" ? Math.min(Number(range[2]), size - 1) : size - 1;
    response.writeHead(206, { "Content-Type": type, "Accept-Ranges": "bytes", "Content-Range": `bytes ${start}-${end}/${size}`, "Content-Length": end - start + 1 });
    if (request.method === "HEAD") response.end();
    else send({ start, end });
    return;
  }
  response.writeHead(200, { "Content-Type": type, "Accept-Ranges": "bytes", "Content-Length": size });
  if (request.method === "HEAD") response.end();
  else send({});
}

function servePage(request, response) {
  if (request.method !== "GET" && request.method !== "HEAD") {
    response.writeHead(405).end();
    return;
  }
  const rawPath = new URL(request.url, "http://localhost").pathname;
  if (rawPath.startsWith(assetPrefix)) {
    serveAsset(request, response, decodeURIComponent(rawPath.slice(assetPrefix.length - 1)));
    return;
  }
  const urlPath = decodeURIComponent(rawPath);
  const file = path.resolve(dist, "." + (urlPath === "/" ? "/index.html" : urlPath));
  if (!file.startsWith(dist + path.sep) || !existsSync(file) || !statSync(file).isFile()) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { "Content-Type": contentTypes[path.extname(file)] ?? "application/octet-stream" });
  if (request.method === "HEAD") response.end();
  else createReadStream(file).pipe(response);
}

// ---- the test bridge ------------------------------------------------------------------------

export let scratch; // the run's own folder, removed at the end
export let page;
export const recorded = []; // every command the page invoked
export const written = []; // request lines written to the service
export const serviceLines = []; // lines the service wrote to standard output
export const serviceErrors = []; // lines the service wrote to standard error
export const children = new Map();
export const dialogAnswers = []; // what the next native open dialogs answer, in order
// Scripted answers by action: (request) => lines to send back instead of asking the service.
export const scriptedActions = new Map();
let kestrel = { found: undefined, candidates: [] };
let serviceAllowed = true;

// The service's clipboard tool is a stub that keeps what it was given in a file. The home
// folder's name holds "SECRET", so a path that leaks into a report shows.
export let clipboardFile;

function sandboxEnvironment() {
  const home = path.join(scratch, "home-SECRET");
  const runtime = path.join(scratch, "runtime");
  const bin = path.join(scratch, "bin");
  for (const dir of [home, runtime, bin]) mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(bin, "wl-copy"), `#!/bin/sh\ncat > '${clipboardFile}'\n`, { mode: 0o700 });
  return {
    PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    WAYLAND_DISPLAY: "tessel-test",
    // The page's silent update check must not reach the internet from a test: the service's
    // requests go to a proxy address where nothing listens, and fail at once.
    https_proxy: "http://127.0.0.1:9",
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_CACHE_HOME: path.join(home, ".cache"),
    XDG_DATA_HOME: path.join(home, ".local/share"),
    XDG_STATE_HOME: path.join(home, ".local/state"),
    XDG_RUNTIME_DIR: runtime,
    TMPDIR: path.join(scratch, "tmp"),
  };
}

// Events reach the page one at a time, in the order the child produced them.
export let emitting = Promise.resolve();
export function emit(event, payload) {
  emitting = emitting
    .then(() => page?.evaluate(([e, p]) => window.__tesselEmit(e, p), [event, payload]))
    .catch(() => {});
  return emitting;
}

function startService(program, args) {
  if (program !== "kestrel" || args.length !== 1 || args[0] !== "serve") {
    throw new Error(`spawn refused: ${program} ${args.join(" ")}`);
  }
  if (!serviceAllowed) throw new Error("spawn refused: the media service is not available");

  mkdirSync(path.join(scratch, "tmp"), { recursive: true, mode: 0o700 });
  const child = spawn(kestrel.found, ["serve"], { stdio: ["pipe", "pipe", "pipe"], env: sandboxEnvironment() });
  if (child.pid === undefined) throw new Error("the media service could not be started");
  const pid = child.pid;
  children.set(pid, child);
  child.stdin.on("error", () => {});

  let openStreams = 2;
  let exitStatus;
  const finish = () => {
    if (openStreams > 0 || !exitStatus) return;
    children.delete(pid);
    emit("child-exit", { pid, ...exitStatus });
  };
  for (const [stream, event] of [
    [child.stdout, "child-stdout"],
    [child.stderr, "child-stderr"],
  ]) {
    const lines = readline.createInterface({ input: stream, crlfDelay: Infinity });
    lines.on("line", (line) => {
      (event === "child-stdout" ? serviceLines : serviceErrors).push(line);
      if (event === "child-stdout" && serviceHold.stage && !serviceHold.stopped && line.includes(`"stage":"${serviceHold.stage}"`)) {
        // Stopped until the page's cancel is written, so that a page slowed by a busy machine
        // still catches the stage it waits for.
        serviceHold.stopped = pid;
        child.kill("SIGSTOP");
      }
      emit(event, { pid, line });
    });
    lines.on("close", () => {
      openStreams -= 1;
      finish();
    });
  }
  child.on("exit", (code, signal) => {
    exitStatus = { code, signal };
    finish();
  });
  return { pid };
}

// When `stage` is set, the service is stopped at its first progress line of that stage and
// continued once a cancel request has been written to it, or when the scenario lets it go.
export const serviceHold = {
  stage: undefined,
  stopped: undefined,
  release() {
    const child = children.get(this.stopped);
    this.stage = undefined;
    this.stopped = undefined;
    child?.kill("SIGCONT");
  },
};

async function invoke(cmd, args) {
  recorded.push({ cmd, args });
  switch (cmd) {
    case "spawn":
      return startService(args.program, args.args ?? []);
    case "child-write": {
      const child = children.get(args.pid);
      if (!child) throw new Error(`no child ${args.pid}`);
      const forService = [];
      for (const line of String(args.data).split("\n")) {
        if (!line) continue;
        const request = JSON.parse(line);
        written.push(request);
        const script = scriptedActions.get(request.action);
        if (!script) {
          forService.push(line + "\n");
          continue;
        }
        for (const answer of script(request)) {
          const text = JSON.stringify({ requestId: request.requestId, ...answer });
          serviceLines.push(text);
          emit("child-stdout", { pid: args.pid, line: text });
        }
      }
      if (forService.length === 0) return null;
      args = { ...args, data: forService.join("") };
      await new Promise((resolve, reject) => child.stdin.write(args.data, (error) => (error ? reject(error) : resolve())));
      if (serviceHold.stopped === args.pid && forService.some((line) => JSON.parse(line).action === "cancel")) {
        serviceHold.stage = undefined;
        serviceHold.stopped = undefined;
        child.kill("SIGCONT");
      }
      return null;
    }
    case "child-kill":
      children.get(args.pid)?.kill("SIGTERM");
      return null;
    case "dialog-open":
      return dialogAnswers.length > 0 ? dialogAnswers.shift() : null;
    case "open-url":
    case "window-start-drag":
    case "window-toggle-maximize":
    case "exit_app":
      return null;
    default:
      throw new Error(`unknown command ${cmd}`);
  }
}

function installBridge(assetBase) {
  const listeners = new Map();
  window.__tesselEmit = (event, payload) => {
    for (const cb of [...(listeners.get(event) ?? [])]) cb(payload);
  };
  window.__tesselBridge = {
    assetBase,
    invoke: (cmd, args) => window.__tesselInvoke(cmd, args ?? {}),
    on(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
  };
}

// ---- shared checks and actions ---------------------------------------------------------------------------------

export const splash = '[role="status"][aria-label="Tessel 正在启动"]';
export const guide = '[role="dialog"][aria-labelledby="first-run-title"]';

export async function storageValue(key) {
  return page.evaluate((k) => localStorage.getItem(k), key);
}

export function run(program, args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"], ...options });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    if (options.input !== undefined) child.stdin.end(options.input);
    else child.stdin.end();
    child.on("error", reject);
    child.on("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`${program} ${args.join(" ")} failed (${code}): ${err}`))));
  });
}

/** A movie with a moving pattern and a tone, made by the ffmpeg program. */
export async function makeMovie(file, seconds, width, height) {
  await run("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=${width}x${height}:rate=30:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-c:a", "aac", "-shortest", file,
  ]);
}

/** Asks a fresh service one request and gives its result; its input stays open until then. */
export async function askService(action, payload) {
  mkdirSync(path.join(scratch, "tmp"), { recursive: true, mode: 0o700 });
  const child = spawn(kestrel.found, ["serve"], { stdio: ["pipe", "pipe", "inherit"], env: sandboxEnvironment() });
  const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
  child.stdin.write(JSON.stringify({ requestId: "fixture", action, payload }) + "\n");
  try {
    for await (const line of lines) {
      const message = JSON.parse(line);
      if (message.type === "progress") continue;
      if (message.type !== "result") throw new Error(`${action} failed: ${line}`);
      return message.payload;
    }
    throw new Error(`${action}: the service ended without an answer`);
  } finally {
    child.stdin.end();
  }
}

export async function clipNames() {
  return page.$$eval(".clip-card .clip-name", (els) => els.map((e) => e.textContent));
}

export async function noticeText() {
  const toast = page.locator(".toast .toast-text");
  return (await toast.count()) > 0 ? toast.first().textContent() : "";
}

export async function waitForNotice(text) {
  await waitFor(async () => (await noticeText()) === text, `the notice "${text}" (now "${await noticeText()}"; requests ${written.map((r) => r.action).join(" ")}; answers ${serviceLines.slice(-3).join(" ").slice(0, 600)})`);
}

export async function dragCardToSlot(name, slotId) {
  const card = page.locator(".clip-card", { hasText: name }).first();
  const from = await card.boundingBox();
  const to = await page.locator(`[data-collage-slot-id="${slotId}"]`).boundingBox();
  await page.mouse.move(from.x + 20, from.y + 20);
  await page.mouse.down();
  await page.mouse.move(from.x + 24, from.y + 24);
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 8 });
  await page.waitForSelector(".source-drag-ghost.over-target");
  await page.mouse.up();
  await page.waitForSelector(".source-drag-ghost", { state: "detached" });
}

/** The format and first video stream of a movie, as ffprobe reports them. */
export async function probe(file) {
  const out = await run("ffprobe", ["-v", "error", "-print_format", "json", "-show_format", "-show_streams", file]);
  const info = JSON.parse(out);
  const video = info.streams.find((s) => s.codec_type === "video");
  return { width: video.width, height: video.height, rate: video.r_frame_rate, duration: Number(info.format.duration) };
}

// A first start past the splash and the guide, with one movie taken in through the import dialog.
export async function startWithOneClip(movie) {
  await page.waitForSelector(splash, { state: "detached" });
  await page.keyboard.press("Escape");
  await page.waitForSelector(guide, { state: "detached" });
  dialogAnswers.push([movie]);
  await page.click(".import-files");
  await waitFor(async () => (await clipNames()).length === 1, "the clip card");
}

/** A point of the stage where the stage itself (not one of its controls) is hit. */
/**
 * Whether what lies under `selector` changes what it shows: its inside (`inset` px within its
 * border) grabbed as it is and again with the elements of `under` hidden.
 */
export async function showsThrough(selector, under, inset) {
  const box = await page.locator(selector).boundingBox();
  const clip = { x: box.x + inset, y: box.y + inset, width: box.width - 2 * inset, height: box.height - 2 * inset };
  const shown = await page.screenshot({ clip, animations: "disabled" });
  await page.evaluate((sel) => document.querySelectorAll(sel).forEach((e) => (e.style.visibility = "hidden")), under);
  const without = await page.screenshot({ clip, animations: "disabled" });
  await page.evaluate((sel) => document.querySelectorAll(sel).forEach((e) => (e.style.visibility = "")), under);
  return !shown.equals(without);
}

export async function bareStagePoint() {
  return page.locator(".preview-stage").evaluate((s) => {
    const surfaces = ["preview-controls", "preview-scrubber", "film-keyframe-control", "source-monitor-bar"];
    const r = s.getBoundingClientRect();
    for (let y = r.bottom - 6; y > r.top; y -= 8) {
      for (let x = r.left + 6; x < r.right; x += 8) {
        const hit = document.elementFromPoint(x, y);
        if (hit === s || surfaces.some((c) => hit?.classList.contains(c))) return { x, y };
      }
    }
    return null;
  });
}

// ---- run ------------------------------------------------------------------------------------

export const consoleWarnings = [];
const pageErrors = [];

/**
 * Serves the page, opens it in Chromium with the bridge, runs `body` and ends the process with
 * the checks' summary. `service: false` runs without the media service (its start is refused);
 * `shell: false` leaves the bridge out, so the page runs in browser mode; `initScript` runs in
 * the page before its own script.
 */
export async function runPage(name, body, { service = true, shell = true, initScript } = {}) {
  if (!existsSync(path.join(dist, "index.html"))) {
    console.error(`the page is not built: ${dist}/index.html is missing`);
    process.exit(1);
  }
  if (!existsSync(chromiumPath)) {
    console.error(`${chromiumPath} is missing (Debian package chromium)`);
    process.exit(1);
  }
  serviceAllowed = service;
  kestrel = findKestrel();
  if (service && !kestrel.found) {
    console.log(`SKIP: the media service is not built yet (looked for ${kestrel.candidates.join(", ") || "nothing"})`);
    process.exit(77);
  }
  scratch = mkdtempSync(path.join(os.tmpdir(), `tessel-page-${name}-`));
  clipboardFile = path.join(scratch, "bin", "wl-copy.out");

  mkdirSync(artifacts, { recursive: true });
  const server = http.createServer(servePage);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const context = await chromium.launchPersistentContext(path.join(scratch, "profile"), {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // The shell's web view lets the preview start with sound; without this the automatic
      // replay would be refused and fall back to the cover.
      "--autoplay-policy=no-user-gesture-required",
    ],
    viewport: { width: 1280, height: 820 },
    locale: "zh-CN",
  });

  try {
    await context.exposeBinding("__tesselInvoke", (_source, cmd, args) => invoke(cmd, args));
    if (shell) await context.addInitScript(installBridge, `${origin}/asset-token`);
    // The web clipboard (About's copy) keeps what the page writes.
    await context.addInitScript(() => {
      window.__tesselClipboard = [];
      Object.defineProperty(navigator, "clipboard", {
        value: { writeText: async (text) => void window.__tesselClipboard.push(String(text)) },
        configurable: true,
      });
    });
    if (initScript) await context.addInitScript(initScript);
    page = context.pages()[0] ?? (await context.newPage());
    // SwiftShader and a starting service can hold the page for longer than Playwright's 30 s
    // default on a busy two-processor machine; a step that really stalls still fails.
    page.setDefaultTimeout(120_000);
    page.on("console", (message) => {
      if (message.type() === "warning") consoleWarnings.push(message.text());
    });
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    // A reload starts a new page life: the shell would have ended the old page's service.
    page.on("framenavigated", (frame) => {
      if (frame === page.mainFrame()) for (const child of children.values()) child.kill("SIGTERM");
    });

    await page.goto(`${origin}/index.html`);
    await body();

    await check("the page raised no script errors", async () => {
      expect(pageErrors.length === 0, pageErrors.join("\n"));
    });
  } finally {
    await context.close().catch(() => {});
    for (const child of children.values()) child.kill("SIGKILL");
    server.close();
    rmSync(scratch, { recursive: true, force: true });
  }

  finish();
}
