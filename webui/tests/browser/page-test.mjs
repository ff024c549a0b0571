// The built page in headless Chromium, with a test bridge standing in for the desktop shell.
//
// The harness serves the built page on 127.0.0.1 and installs `window.__tesselBridge` before
// the page's script runs. Its commands are carried out here in Node: `spawn` starts the real
// media service (scenario "service") or is refused as the shell would refuse it (scenario
// "frame"), the child's output lines are forwarded to the page as events, and window and URL
// commands are recorded. Screenshots go to TESSEL_TEST_ARTIFACTS.
//
// Scenario "editor" also makes real movies with the ffmpeg program, serves them as the shell's
// loopback file server would, and drives the material library, the templates and the stage.
//
// Scenario "stage" drives the stage with one real 16:9 movie: fullscreen, a card drag and its
// limits, Space, a hold that a window blur ends, the custom-ratio handles and reduced motion.
//
// Scenario "permissions" answers the photo-library actions from a script instead of the
// service (the service still does everything else), to reach every permission and error view.
//
// Scenario "speed" is a measurement, not a test (see bench/README.md): it prints how long the
// page's thread was held while the timeline and the film strip draw a long clip, how late key
// presses were handled meanwhile, and how long the export dialog of a 15 s collage took to show.
//
// Usage: node tests/browser/page-test.mjs frame|service|editor|stage|export|permissions|speed
// Environment: TESSEL_WEBUI_DIST (built page), TESSEL_KESTREL_CANDIDATES (":"-separated paths
// of the service executable; the first that exists is used), TESSEL_TEST_ARTIFACTS.
// Exit status 77 means skipped (the service is not built yet).

import { spawn } from "node:child_process";
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, accessSync, constants, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

import { check, expect, finish, waitFor } from "./checks.mjs";

const scenario = process.argv[2];
if (!["frame", "service", "editor", "stage", "export", "permissions", "speed"].includes(scenario)) {
  console.error("usage: page-test.mjs frame|service|editor|stage|export|permissions|speed");
  process.exit(2);
}

const dist = path.resolve(process.env.TESSEL_WEBUI_DIST ?? "dist");
const artifacts = path.resolve(process.env.TESSEL_TEST_ARTIFACTS ?? "test-artifacts");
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

if (!existsSync(path.join(dist, "index.html"))) {
  console.error(`the page is not built: ${dist}/index.html is missing`);
  process.exit(1);
}
if (!existsSync(chromiumPath)) {
  console.error(`${chromiumPath} is missing (Debian package chromium)`);
  process.exit(1);
}
const kestrel = findKestrel();
if (scenario !== "frame" && !kestrel.found) {
  console.log(`SKIP: the media service is not built yet (looked for ${kestrel.candidates.join(", ") || "nothing"})`);
  process.exit(77);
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

// Local files as the shell's loopback server gives them: byte ranges, the media type by name.
function serveAsset(request, response, file) {
  assetRequests.push(file);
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
    else createReadStream(file, { start, end }).pipe(response);
    return;
  }
  response.writeHead(200, { "Content-Type": type, "Accept-Ranges": "bytes", "Content-Length": size });
  if (request.method === "HEAD") response.end();
  else createReadStream(file).pipe(response);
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

const scratch = mkdtempSync(path.join(os.tmpdir(), `tessel-page-${scenario}-`));
const recorded = []; // every command the page invoked
const written = []; // request lines written to the service
const serviceLines = []; // lines the service wrote to standard output
const serviceErrors = []; // lines the service wrote to standard error
const children = new Map();
const dialogAnswers = []; // what the next native open dialogs answer, in order
// Scripted answers by action: (request) => lines to send back instead of asking the service.
const scriptedActions = new Map();
let page;

// The service's clipboard tool is a stub that keeps what it was given in a file. The home
// folder's name holds "SECRET", so a path that leaks into a report shows.
const clipboardFile = path.join(scratch, "bin", "wl-copy.out");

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
let emitting = Promise.resolve();
function emit(event, payload) {
  emitting = emitting
    .then(() => page?.evaluate(([e, p]) => window.__tesselEmit(e, p), [event, payload]))
    .catch(() => {});
  return emitting;
}

function startService(program, args) {
  if (program !== "kestrel" || args.length !== 1 || args[0] !== "serve") {
    throw new Error(`spawn refused: ${program} ${args.join(" ")}`);
  }
  if (scenario === "frame") throw new Error("spawn refused: the media service is not available");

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
// continued once a cancel request has been written to it.
const serviceHold = { stage: undefined, stopped: undefined };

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

// ---- checks ---------------------------------------------------------------------------------

const splash = '[role="status"][aria-label="Tessel 正在启动"]';
const guide = '[role="dialog"][aria-labelledby="first-run-title"]';
const startFailure = "原生媒体服务未能启动，请重新打开 App";

async function storageValue(key) {
  return page.evaluate((k) => localStorage.getItem(k), key);
}

async function frameScenario() {
  await check("first start shows the splash, then the guide with the focus on 添加素材", async () => {
    await page.waitForSelector(splash, { state: "detached" });
    await page.waitForSelector(guide, { state: "visible" });
    const focused = await page.evaluate(() => document.activeElement?.textContent ?? "");
    expect(focused.includes("添加素材"), `focus is on "${focused}"`);
    const text = await page.textContent(guide);
    for (const expected of ["欢迎使用 Tessel", "导入素材，开始拼贴", "导入文件夹", "只引用原文件，不复制、不上传、不修改"]) {
      expect(text.includes(expected), `guide lacks ${expected}`);
    }
  });

  await check("a refused service start shows the start failure notice once", async () => {
    await page.waitForSelector(`.toast:has-text("${startFailure}")`);
    expect((await page.locator(".toast").count()) === 1, "more than one toast");
    expect(recorded.filter((c) => c.cmd === "spawn").length === 1, "spawned more than once");
    await page.screenshot({ path: path.join(artifacts, "frame-first-run.png"), animations: "disabled" });
  });

  await check("the library document is stored right after the first render", async () => {
    const stored = JSON.parse((await storageValue("tessel.project-media.v2")) ?? "null");
    expect(
      JSON.stringify(stored) ===
        JSON.stringify({ clips: [], projects: [{ id: "direct-imports", name: "已导入", kind: "direct", clipIds: [] }], activeProjectId: "direct-imports" }),
      `stored ${JSON.stringify(stored)}`,
    );
  });

  await check("Escape closes the guide for good", async () => {
    await page.keyboard.press("Escape");
    await page.waitForSelector(guide, { state: "detached" });
    expect((await storageValue("tessel.onboarding.import-guide.v1")) === "completed", "guide flag not stored");
  });

  await check("the title bar lays out its parts and keeps export disabled", async () => {
    const exportButton = page.locator(".live-export-button");
    expect(await exportButton.isDisabled(), "export enabled");
    expect((await exportButton.getAttribute("title")) === "请先填充所有画格", "export title");
    expect((await page.textContent(".right-panel"))?.includes("拼贴设置"), "settings heading");
    const bar = await page.locator(".titlebar").boundingBox();
    expect(bar && Math.round(bar.height) === 52, `title bar height ${bar?.height}`);
    const columns = await page.evaluate(() => getComputedStyle(document.querySelector(".workspace")).gridTemplateColumns);
    expect(columns.startsWith("252px") && columns.endsWith("300px"), `workspace columns ${columns}`);
    const font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    expect(font.includes("Noto Sans CJK SC"), `font ${font}`);
  });

  await check("pressing the bar drags the window and a double-click maximises it", async () => {
    const bar = await page.locator(".titlebar").boundingBox();
    const x = bar.x + 300;
    const y = bar.y + bar.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
    await waitFor(() => recorded.some((c) => c.cmd === "window-start-drag"), "window-start-drag");
    await page.mouse.dblclick(x, y);
    await waitFor(() => recorded.some((c) => c.cmd === "window-toggle-maximize"), "window-toggle-maximize");
    const dragsBefore = recorded.filter((c) => c.cmd === "window-start-drag").length;
    await page.click(".live-export-button", { force: true });
    await page.click('button[aria-label="反馈与支持"]');
    expect(recorded.filter((c) => c.cmd === "window-start-drag").length === dragsBefore, "a button started a drag");
  });

  await check("the application menu opens and closes on Escape", async () => {
    await page.click(".brand-menu-button");
    const items = await page.locator('[role="menuitem"]').allTextContents();
    expect(JSON.stringify(items) === JSON.stringify(["关于 Tessel", "检查更新...v0.1.23", "反馈与支持", "GitHub 仓库"]), `items ${items}`);
    await page.screenshot({ path: path.join(artifacts, "frame-menu.png"), animations: "disabled" });
    await page.keyboard.press("Escape");
    await page.waitForSelector('[role="menu"]', { state: "detached" });
  });

  await check("after a reload the guide stays closed", async () => {
    await page.reload();
    await page.waitForSelector(splash, { state: "detached" });
    expect((await page.locator(guide).count()) === 0, "guide shown again");
  });
}

async function serviceScenario() {
  await check("the page starts the real service and its ping is answered", async () => {
    await waitFor(() => written.some((r) => r.action === "ping"), "the ping request");
    const ping = written.find((r) => r.action === "ping");
    expect(JSON.stringify(ping.payload) === "{}", `ping payload ${JSON.stringify(ping.payload)}`);
    await waitFor(
      () => serviceLines.some((line) => {
        try {
          const m = JSON.parse(line);
          return m.requestId === ping.requestId && m.type === "result" && m.payload === "pong";
        } catch {
          return false;
        }
      }),
      "the pong result",
    );
    expect(recorded.filter((c) => c.cmd === "spawn").length === 1, "spawned more than once");
  });

  await check("the frame shows without a start failure", async () => {
    await page.waitForSelector(splash, { state: "detached" });
    await page.waitForSelector(guide, { state: "visible" });
    await emitting;
    expect((await page.locator(".toast").count()) === 0, "a notice is shown");
    await page.screenshot({ path: path.join(artifacts, "frame-service-first-run.png"), animations: "disabled" });
    await page.keyboard.press("Escape");
    await page.waitForSelector(guide, { state: "detached" });
    await page.screenshot({ path: path.join(artifacts, "frame-service.png"), animations: "disabled" });
  });

  await check("the service's standard error reaches the console as [Kestrel] warnings", async () => {
    await emitting;
    for (const line of serviceErrors) {
      await waitFor(() => consoleWarnings.includes(`[Kestrel] ${line}`), `the warning for "${line}"`);
    }
  });

  await supportChecks();
}

/** Whether the service answered systemDiagnostics with a record (not every build serves it). */
function serviceKnowsSystem() {
  const asked = new Set(written.filter((r) => r.action === "systemDiagnostics").map((r) => r.requestId));
  return serviceLines.some((line) => {
    try {
      const m = JSON.parse(line);
      return asked.has(m.requestId) && m.type === "result";
    } catch {
      return false;
    }
  });
}

async function supportChecks() {
  await check("About shows the version and this computer's facts, and copies them", async () => {
    await page.click(".brand-menu-button");
    await page.click('[role="menuitem"]:has-text("关于 Tessel")');
    const dialog = page.locator('[role="dialog"][aria-labelledby="about-title"]');
    await dialog.waitFor();
    await waitFor(async () => !(await dialog.textContent()).includes("…"), "the diagnostics");
    const rows = await dialog.locator(".about-info-row").allTextContents();
    expect(rows[0] === "版本:Tessel v0.1.23" && rows[1] === "运行环境:Linux (pantile 桌面应用)", `rows ${rows}`);
    if (serviceKnowsSystem()) {
      const system = rows.find((r) => r.startsWith("操作系统:")) ?? "";
      expect(/Linux/.test(system), `system row ${system}`);
      expect(rows.some((r) => /^处理器:.+, \d+ 核$/.test(r)), `rows ${rows}`);
      // The service's screen, or the page's own when the service has no display to ask.
      expect(rows.some((r) => /^主显示器:\d+ × \d+ \(@[\d.]+x\)$/.test(r)), `rows ${rows}`);
    }
    await page.screenshot({ path: path.join(artifacts, "about.png"), animations: "disabled" });
    await page.click(".about-button.primary");
    await waitForNotice("已复制版本与设备诊断信息");
    const copied = await page.evaluate(() => window.__tesselClipboard);
    expect(copied.length === 1 && copied[0].startsWith("版本: Tessel v0.1.23\n运行环境: "), `copied ${JSON.stringify(copied)}`);
    await page.click(".about-button.secondary");
    await dialog.waitFor({ state: "detached" });
  });

  await check("复制日志 puts the report on the clipboard through the service, without any path", async () => {
    await page.click('button[aria-label="反馈与支持"]');
    await page.click('button[aria-label="复制诊断日志"]');
    await waitFor(async () => (await page.textContent(".feedback-copy-logs")) === "已复制", "the copied label");
    const text = readFileSync(clipboardFile, "utf8");
    expect(text.startsWith("版本: Tessel v0.1.23\n"), `report ${text}`);
    expect(!text.includes("SECRET") && !text.includes(scratch), `the report names a path: ${text}`);
    if (serviceKnowsSystem()) expect(text.includes("最近照片保存诊断（不含素材内容、文件名或路径）："), `report ${text}`);
    await page.screenshot({ path: path.join(artifacts, "feedback-popover.png"), animations: "disabled" });
  });

  await check("发送邮件 opens a mail draft with the report through the opener", async () => {
    await page.click(".feedback-email-card:not(.feedback-issue-card)");
    await waitFor(() => recorded.some((c) => c.cmd === "open-url" && c.args.app === "Mail"), "the mail draft");
    const url = recorded.find((c) => c.cmd === "open-url" && c.args.app === "Mail").args.url;
    const draft = decodeURIComponent(url);
    expect(url.startsWith("mailto:feedback@orvane.com?subject=") && draft.includes("版本: Tessel v0.1.23"), `draft ${draft}`);
    expect(!draft.includes("SECRET"), `the draft names a path: ${draft}`);
    await page.waitForSelector("#feedback-popover", { state: "detached" });
  });
}


// ---- the editor with real media -----------------------------------------------------------

function run(program, args, options = {}) {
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
async function makeMovie(file, seconds, width, height) {
  await run("ffmpeg", [
    "-v", "error", "-y",
    "-f", "lavfi", "-i", `testsrc2=size=${width}x${height}:rate=30:duration=${seconds}`,
    "-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`,
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast", "-c:a", "aac", "-shortest", file,
  ]);
}

/** Asks a fresh service one request and gives its result; its input stays open until then. */
async function askService(action, payload) {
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

async function clipNames() {
  return page.$$eval(".clip-card .clip-name", (els) => els.map((e) => e.textContent));
}

async function noticeText() {
  const toast = page.locator(".toast .toast-text");
  return (await toast.count()) > 0 ? toast.first().textContent() : "";
}

async function waitForNotice(text) {
  await waitFor(async () => (await noticeText()) === text, `the notice "${text}" (now "${await noticeText()}"; requests ${written.map((r) => r.action).join(" ")}; answers ${serviceLines.slice(-3).join(" ").slice(0, 600)})`);
}

async function dragCardToSlot(name, slotId) {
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
async function probe(file) {
  const out = await run("ffprobe", ["-v", "error", "-print_format", "json", "-show_format", "-show_streams", file]);
  const info = JSON.parse(out);
  const video = info.streams.find((s) => s.codec_type === "video");
  return { width: video.width, height: video.height, rate: video.r_frame_rate, duration: Number(info.format.duration) };
}

function renderRequests() {
  return written.filter((r) => r.action === "renderAndExport");
}

function answerTo(requestId) {
  for (const line of serviceLines) {
    const message = JSON.parse(line);
    if (message.requestId === requestId && message.type !== "progress") return message;
  }
  return undefined;
}

async function exportScenario() {
  const media = path.join(scratch, "media");
  const outA = path.join(scratch, "out a");
  const outB = path.join(scratch, "out b");
  for (const dir of [media, outA, outB]) mkdirSync(dir, { recursive: true });
  // Large enough that a 15 s render is still running when the cancel reaches it.
  await makeMovie(path.join(media, "wide.mp4"), 6, 1920, 1080);

  await startWithOneClip(path.join(media, "wide.mp4"));
  await dragCardToSlot("wide.mp4", "full");

  // The key-frame control's film strip as drawn (not the lens's copy of it).
  const stripFrames = () => page.$$eval(".film-keyframe-strip-viewport .film-keyframe-frames img", (imgs) => imgs.map((img) => img.getAttribute("src")));
  let stripBefore = [];

  await check("the timeline sets the duration by preset, by handle keys and by dragging the window", async () => {
    await page.waitForSelector(".timeline-panel:not(.timeline-empty)");
    const select = page.getByRole("combobox", { name: "所有画格的 Live 时长" });
    await select.selectOption("2000");
    const trailing = page.getByRole("slider", { name: "片段右侧手柄" });
    await trailing.focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await waitFor(async () => (await page.locator(".selection-label").textContent()).startsWith("2.2 秒"), "2.2 秒");
    await waitFor(async () => (await stripFrames()).length === 10, "the film strip at the start of the clip");
    stripBefore = await stripFrames();
    const options = await select.locator("option").allTextContents();
    expect(options[0] === "2.2 秒" && options.length === 8, `options ${options}`);
    // Drag the window to the right by about a second of source.
    const box = await page.locator(".selection-window").boundingBox();
    const viewport = await page.locator(".timeline-viewport").boundingBox();
    const perMs = viewport.width / 6000;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 500 * perMs, box.y + box.height / 2, { steps: 4 });
    await page.mouse.move(box.x + box.width / 2 + 1000 * perMs, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    const range = await page.locator(".timeline-selected-range").textContent();
    const start = Number(/0:(\d\d\.\d)/.exec(range)[1]);
    expect(start >= 0.6 && start <= 1.4, `range after the drag ${range}`);
  });

  await check("the key frame by keys; the project key frame follows it", async () => {
    const loupe = page.getByRole("slider", { name: "Live Photo 关键帧" });
    await page.waitForSelector('.film-keyframe-control[data-phase="ready"]');
    await loupe.focus();
    await page.keyboard.press("End");
    await waitFor(async () => (await loupe.getAttribute("aria-valuenow")) === "2100", `key frame 2100 (now ${await loupe.getAttribute("aria-valuenow")})`);
    await page.keyboard.press("ArrowLeft");
    await waitFor(async () => (await loupe.getAttribute("aria-valuenow")) === "2000", "key frame 2000");
  });

  await check("the film strip follows the clip's new start; the lens holds the preview magnified at start + key frame", async () => {
    // The strip drawn before the window was dragged showed the clip from 0 s.
    await waitFor(async () => {
      const now = await stripFrames();
      return now.length === 10 && now[0] !== stripBefore[0] && now[9] !== stripBefore[9];
    }, "a strip sampled from the new start");
    const range = await page.locator(".timeline-selected-range").textContent();
    const start = Number(/0:(\d\d\.\d)/.exec(range)[1]);
    const lens = page.locator(".film-keyframe-lens video");
    await waitFor(async () => (await lens.count()) === 1 && Math.abs((await lens.evaluate((v) => v.currentTime)) - (start + 2.0)) < 0.06, `the lens at ${start + 2.0} s`);
    const look = await lens.evaluate((v) => ({ muted: v.muted, transform: getComputedStyle(v).transform, lens: v.parentElement.getBoundingClientRect().width }));
    expect(look.muted && look.transform.startsWith("matrix(2.2, 0, 0, 2.2"), `lens video ${JSON.stringify(look)}`);
  });

  let project;
  await check("export to a folder: progress, result view and a real pair on disk", async () => {
    await page.getByRole("button", { name: "生成 Live Photo" }).click();
    await page.getByRole("radio", { name: /文件夹/ }).click();
    dialogAnswers.push([outA]);
    await page.getByRole("button", { name: "导出到文件夹" }).click();
    await page.waitForSelector(".export-progress");
    await page.getByText("配对文件已保存").waitFor({ timeout: 120_000 });
    project = renderRequests()[0].payload.project;
    expect(project.canvas.durationMs === 2200 && project.canvas.fps === 30, `canvas ${JSON.stringify(project.canvas)}`);
    expect(project.coverTimeMs === 2000 && project.clips[0].coverTimeMs === 2000, `key frames ${project.coverTimeMs} ${project.clips[0].coverTimeMs}`);
    const files = (await import("node:fs")).readdirSync(outA);
    const photo = files.find((f) => /\.jpe?g$/i.test(f));
    const video = files.find((f) => /\.mov$/i.test(f));
    expect(files.length === 2 && photo && video, `files ${files}`);
    const info = await probe(path.join(outA, video));
    expect(info.width === project.canvas.width && info.height === project.canvas.height, `size ${info.width}x${info.height}`);
    expect(info.rate === "30/1", `rate ${info.rate}`);
    expect(Math.abs(info.duration - 2.2) < 0.1, `duration ${info.duration}`);
    const pairs = await askService("pairLivePhotos", { paths: [path.join(outA, photo), path.join(outA, video)] });
    const text = JSON.stringify(pairs);
    expect(text.includes(path.join(outA, photo)) && text.includes(path.join(outA, video)), `pairing ${text.slice(0, 400)}`);
    await page.getByRole("button", { name: "在文件管理器中显示" }).click();
    await waitFor(async () => written.some((r) => r.action === "revealInFinder"), "the reveal request");
    await page.getByRole("button", { name: "继续编辑" }).click();
    await page.waitForSelector(".export-card", { state: "detached" });
  });

  await check("a service failure of a photo-library save shows the failure view with the service's texts", async () => {
    // Here the photo library cannot be used (no worker, or no display to ask on): the failure
    // view shows the service's own message and recovery.
    await page.getByRole("button", { name: "生成 Live Photo" }).click();
    await page.getByRole("button", { name: "导出到“照片”" }).click();
    await page.locator(".export-card .result-icon.error").waitFor({ timeout: 120_000 });
    const save = written.filter((r) => r.action === "renderAndSave").at(-1);
    const answer = answerTo(save.requestId);
    expect(answer?.type === "error", `answer ${JSON.stringify(answer)}`);
    expect((await page.locator("#export-status-title").textContent()) === "导出失败", "heading");
    expect((await page.locator(".export-error-message").textContent()) === answer.error.message, "message");
    expect((await page.getByText(answer.error.recovery).count()) === 1, "recovery");
    // Which failure comes back depends on the machine (no worker beside this kestrel, or no
    // display for its prompt); only a permission failure offers saving to a folder instead.
    const offersFolder = answer.error.code.startsWith("PHOTO_PERMISSION_");
    expect((await page.getByRole("button", { name: "改存到文件夹" }).count()) === (offersFolder ? 1 : 0),
      `the folder switch for ${answer.error.code}`);
    await page.getByRole("button", { name: "返回编辑" }).click();
    await page.waitForSelector(".export-card", { state: "detached" });
  });

  await check("cancel while rendering closes at once; the service answers TASK_CANCELLED and leaves nothing", async () => {
    // The longest Live duration keeps the render busy long enough to be caught while it runs.
    await page.getByRole("combobox", { name: "所有画格的 Live 时长" }).selectOption("15000");
    serviceHold.stage = "rendering";
    await page.getByRole("button", { name: "生成 Live Photo" }).click();
    await page.getByRole("radio", { name: /文件夹/ }).click();
    dialogAnswers.push([outB]);
    await page.getByRole("button", { name: "导出到文件夹" }).click();
    await page.getByRole("progressbar", { name: "合成视频" }).waitFor({ timeout: 60_000 });
    // The longer duration set off a replay of 15 s; under the export it stops on the key frame
    // (the clip starts at 1.0 s, its key frame is 2.0 s later) and stays there after the cancel.
    const rest = () => page.evaluate(() => `${document.querySelector(".preview-stage").dataset.playback} ${document.querySelector(".motion-preview-video").currentTime.toFixed(2)}`);
    expect((await rest()) === "cover 3.00", `the stage under the export: ${await rest()}`);
    await page.getByRole("button", { name: "取消生成" }).click();
    expect((await page.locator(".export-card").count()) === 0, "the status dialog stayed");
    expect((await rest()) === "cover 3.00", `the stage after the cancel: ${await rest()}`);
    const request = renderRequests().at(-1);
    await waitFor(async () => answerTo(request.requestId) !== undefined, "the cancelled render's answer");
    const answer = answerTo(request.requestId);
    const cancelled = written.filter((r) => r.action === "cancel").map((r) => [JSON.stringify(r.payload), JSON.stringify(answerTo(r.requestId))]);
    expect(JSON.stringify(answer).includes("TASK_CANCELLED"), `answer ${JSON.stringify(answer)}; project ${request.payload.project.id}; cancel requests ${cancelled}`);
    const { readdirSync } = await import("node:fs");
    expect(readdirSync(outB).length === 0, `target ${readdirSync(outB)}`);
    const work = path.join(scratch, "tmp", "Tessel", request.payload.project.id);
    expect(!existsSync(work), `working folder ${work} remains`);
  });

  await timelineEdgeChecks();
}

// A first start past the splash and the guide, with one movie taken in through the import dialog.
async function startWithOneClip(movie) {
  await page.waitForSelector(splash, { state: "detached" });
  await page.keyboard.press("Escape");
  await page.waitForSelector(guide, { state: "detached" });
  dialogAnswers.push([movie]);
  await page.click(".import-files");
  await waitFor(async () => (await clipNames()).length === 1, "the clip card");
}

// Figures only: nothing here passes or fails on time.
async function speedScenario() {
  const media = path.join(scratch, "media");
  mkdirSync(media, { recursive: true });
  await makeMovie(path.join(media, "long.mp4"), 16, 1920, 1080);
  await startWithOneClip(path.join(media, "long.mp4"));

  // From here on: every task that held the page's thread 50 ms or more, and for each key press
  // the delay before its handler ran and the time until the next frame was drawn after it.
  await page.evaluate(() => {
    window.__speed = { tasks: [], keys: [] };
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__speed.tasks.push(entry.duration);
    }).observe({ type: "longtask" });
    document.addEventListener(
      "keydown",
      (event) => {
        const handled = performance.now();
        requestAnimationFrame(() => requestAnimationFrame(() => window.__speed.keys.push([handled - event.timeStamp, performance.now() - event.timeStamp])));
      },
      { capture: true },
    );
  });
  const drawn = (selector) => page.evaluate((s) => Array.from(document.querySelectorAll(s)).filter((img) => img.complete && img.naturalWidth > 0).length, selector);

  await dragCardToSlot("long.mp4", "full");
  await page.waitForSelector(".timeline-panel:not(.timeline-empty)");
  await page.getByRole("combobox", { name: "所有画格的 Live 时长" }).selectOption("15000");
  // Key presses while the timeline's thumbnails and the film strip are drawn. The key changes
  // nothing in the collage (a change of the clip's start or duration would start the strips
  // anew); what counts is how soon the page handles it and draws the next frame.
  await page.locator(".timeline-heading").click();
  const started = Date.now();
  let presses = 0;
  let thumbnailsAt;
  let stripAt;
  while (Date.now() - started < 120_000 && (thumbnailsAt === undefined || stripAt === undefined || presses < 20)) {
    await page.keyboard.press("Shift");
    presses += 1;
    if (thumbnailsAt === undefined && (await drawn(".filmstrip-frames img")) > 0) thumbnailsAt = Date.now() - started;
    if (stripAt === undefined && (await drawn(".film-keyframe-frames img")) > 0) stripAt = Date.now() - started;
    await page.waitForTimeout(100);
  }
  const during = await page.evaluate(() => JSON.parse(JSON.stringify(window.__speed)));
  const hidden = await page.evaluate(() => JSON.parse(JSON.stringify(window.__videos.filter((v) => v.seeks.length > 0))));
  // How long the seeks behind the timeline's 24 thumbnails take one by one on the clip's preview.
  const seeks = await page.evaluate(async () => {
    const video = document.createElement("video");
    video.muted = true;
    video.crossOrigin = "anonymous";
    const url = document.querySelector(".motion-preview-video")?.src;
    if (!url) return [];
    await new Promise((resolve) => {
      video.addEventListener("loadeddata", resolve, { once: true });
      video.src = url;
    });
    const times = [];
    for (let i = 0; i < 24; i += 1) {
      const t0 = performance.now();
      await new Promise((resolve) => {
        video.addEventListener("seeked", resolve, { once: true });
        video.currentTime = Math.max(0.01, (video.duration * i) / 23);
      });
      times.push(performance.now() - t0);
    }
    video.removeAttribute("src");
    video.load();
    return times;
  });

  // The export dialog of the 15 s collage: from the press of the button to the frame that shows it.
  const opens = [];
  for (let i = 0; i < 5; i += 1) {
    const button = page.getByRole("button", { name: "生成 Live Photo" });
    await button.waitFor();
    await page.evaluate(() => {
      window.__opened = new Promise((resolve) => {
        const button = Array.from(document.querySelectorAll("button")).find((b) => b.textContent.trim() === "生成 Live Photo" || b.getAttribute("aria-label") === "生成 Live Photo");
        button.addEventListener(
          "click",
          (event) => {
            const observer = new MutationObserver(() => {
              if (!document.querySelector('[aria-labelledby="export-destination-title"]')) return;
              observer.disconnect();
              requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - event.timeStamp)));
            });
            observer.observe(document.body, { childList: true, subtree: true });
          },
          { once: true, capture: true },
        );
      });
    });
    await button.click();
    opens.push(await page.evaluate(() => window.__opened));
    await page.keyboard.press("Escape");
    await page.waitForSelector('[aria-labelledby="export-destination-title"]', { state: "detached" });
  }

  const round = (v) => Math.round(v);
  const sorted = (values) => [...values].sort((a, b) => a - b);
  const median = (values) => sorted(values)[Math.floor(values.length / 2)] ?? NaN;
  const handlerDelays = during.keys.map((k) => k[0]);
  const toFrame = during.keys.map((k) => k[1]);
  console.log(`speed: 16 s 1920x1080 clip, Live duration 15 s; load average ${os.loadavg().map((v) => v.toFixed(1)).join(" ")}, ${os.cpus().length} processors`);
  console.log(`speed: timeline thumbnails drawn after ${thumbnailsAt ?? "-"} ms, film strip after ${stripAt ?? "-"} ms (not within 120 s: -)`);
  console.log(`speed: tasks of 50 ms or more meanwhile: ${during.tasks.length}, longest ${round(Math.max(0, ...during.tasks))} ms`);
  console.log(`speed: ${during.keys.length} key presses: handler delay median ${round(median(handlerDelays))} ms, longest ${round(Math.max(...handlerDelays))} ms; to the next frame median ${round(median(toFrame))} ms, longest ${round(Math.max(...toFrame))} ms`);
  console.log(`speed: hidden videos meanwhile (seeks made, longest seek ms, source dropped): ${hidden.map((v) => `${v.seeks.length}/${round(Math.max(...v.seeks))}/${v.dropped ? "dropped" : "kept"}`).join(" ")}`);
  console.log(`speed: the thumbnails' 24 seeks on the preview one by one: median ${round(median(seeks))} ms, longest ${round(Math.max(...seeks))} ms`);
  console.log(`speed: export dialog shown after ${opens.map(round).join(", ")} ms (press to drawn frame)`);
}

async function timelineEdgeChecks() {
  await check("Ctrl and the wheel zoom the timeline around the pointer; a drag at an edge scrolls it", async () => {
    await page.getByRole("combobox", { name: "所有画格的 Live 时长" }).selectOption("1000");
    const viewport = page.locator(".timeline-viewport");
    const box = await viewport.boundingBox();
    const zoomText = () => page.locator(".timeline-toolbar output").textContent();
    await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2);
    await page.mouse.wheel(0, -100);
    expect((await zoomText()) === "100%", `a plain wheel zoomed to ${await zoomText()}`);
    await page.keyboard.down("Control");
    for (let i = 0; i < 3; i += 1) await page.mouse.wheel(0, -100);
    await page.keyboard.up("Control");
    await waitFor(async () => (await zoomText()) === "127%", `zoom 127% (now ${await zoomText()})`);
    // The point under the pointer stayed put: three quarters of the way in at 100% is
    // 0.75 × width; at 127% that point lies at 0.9525 × width from the strip's start.
    const scroll = await viewport.evaluate((el) => el.scrollLeft);
    expect(Math.abs(scroll - box.width * (0.75 * 1.27 - 0.75)) <= 2, `scroll ${scroll} of ${box.width}`);

    // The selection held near the right edge: the strip scrolls and the start follows.
    await viewport.evaluate((el) => { el.scrollLeft = 0; });
    const leading = page.getByRole("slider", { name: "片段左侧手柄" });
    const startBefore = Number(await leading.getAttribute("aria-valuenow"));
    const selection = await page.locator(".selection-window").boundingBox();
    await page.mouse.move(selection.x + selection.width / 2, selection.y + selection.height / 2);
    await page.mouse.down();
    await page.mouse.move(selection.x + selection.width / 2 + 10, selection.y + selection.height / 2);
    const y = selection.y + selection.height / 2;
    await page.mouse.move(box.x + box.width - 4, y, { steps: 4 });
    const startAtEdge = Number(await leading.getAttribute("aria-valuenow"));
    await waitFor(async () => (await viewport.evaluate((el) => el.scrollLeft)) > 40, "the strip scrolling");
    await waitFor(async () => Number(await leading.getAttribute("aria-valuenow")) > startAtEdge, "the start following the scroll");
    await page.mouse.up();
    expect(Number(await leading.getAttribute("aria-valuenow")) > startBefore, "the start moved");
    // Held at the left edge, the move ends at the start of the source and the scrolling stops there.
    await page.mouse.move(selection.x + selection.width / 2, y);
    await page.mouse.down();
    await page.mouse.move(selection.x + selection.width / 2 - 10, y);
    await page.mouse.move(box.x + 2, y, { steps: 4 });
    await waitFor(async () => (await leading.getAttribute("aria-valuenow")) === "0", "the start back at 0");
    await page.mouse.up();
  });
}

/** The export status card's heading, texts and buttons in order. */
async function statusView() {
  return page.locator(".export-card").evaluate((card) => ({
    heading: card.querySelector("#export-status-title")?.textContent ?? "",
    texts: Array.from(card.querySelectorAll("p")).map((p) => p.textContent),
    buttons: Array.from(card.querySelectorAll("button")).map((b) => b.getAttribute("aria-label") || b.textContent.trim()),
  }));
}

async function permissionsScenario() {
  const media = path.join(scratch, "media");
  const out = path.join(scratch, "out");
  for (const dir of [media, out]) mkdirSync(dir, { recursive: true });
  await makeMovie(path.join(media, "clip.mp4"), 3, 640, 360);
  await startWithOneClip(path.join(media, "clip.mp4"));
  await dragCardToSlot("clip.mp4", "full");
  await page.waitForSelector(".timeline-panel:not(.timeline-empty)");

  // Each save to the photo library is answered by the scripted failure of the case.
  const fail = (code, message, recovery) => () => [
    { type: "progress", stage: "rendering", progress: 0.4 },
    { type: "error", error: { code, message, recovery } },
  ];
  const saveToPhotos = async () => {
    await page.getByRole("button", { name: "生成 Live Photo" }).click();
    await page.getByRole("button", { name: "导出到“照片”" }).click();
    await page.locator(".export-card #export-status-title:not(:text('正在导出'))").waitFor();
    return statusView();
  };
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const requestsOf = (action) => written.filter((r) => r.action === action).length;

  const cases = [
    {
      name: "a first refusal offers a new prompt, the folder and the repair commands",
      code: "PHOTO_PERMISSION_DENIED",
      heading: "允许保存到“照片”",
      text: "Tessel 仅申请添加生成结果，不读取图库。若此前误点了拒绝，点击下方按钮可重新唤起系统授权弹窗；也可以直接改存到文件夹。",
      buttons: ["关闭", "重新授权并保存", "改存到文件夹", "复制修复命令"],
    },
    {
      name: "a repeated refusal leads with the folder",
      code: "PHOTO_PERMISSION_DENIED",
      heading: "允许保存到“照片”",
      text: "已多次在系统弹窗中选择了“不允许”。若仍希望保存到“照片”，可点击下方按钮重新唤起授权框；也可以直接改存到文件夹。",
      buttons: ["关闭", "改存到文件夹", "重新授权并保存", "复制修复命令"],
    },
    {
      name: "a prompt that never came leads with the repair commands and shows the service's recovery",
      code: "PHOTO_PERMISSION_PROMPT_SUPPRESSED",
      recovery: "请点击“复制修复命令”后在终端中执行",
      heading: "系统没有弹出授权框",
      text: "请点击“复制修复命令”后在终端中执行",
      buttons: ["关闭", "复制修复命令", "重新授权并保存", "改存到文件夹"],
    },
    {
      name: "a failed reset leads with the repair commands",
      code: "PHOTO_PERMISSION_RESET_FAILED",
      recovery: "请在终端中执行修复命令后重试",
      heading: "未能自动恢复照片授权",
      text: "请在终端中执行修复命令后重试",
      buttons: ["关闭", "复制修复命令", "重新授权并保存", "改存到文件夹"],
    },
    {
      name: "a pending reset offers a retry",
      code: "PHOTO_PERMISSION_RESET_PENDING",
      recovery: "",
      heading: "授权状态同步较慢",
      text: "重置已提交并继续在后台生效。请稍候后点击“重新尝试”，通常下一次就会弹出授权框。",
      buttons: ["关闭", "重新尝试", "改存到文件夹", "复制修复命令"],
    },
    {
      name: "another permission failure shows the service's texts and offers the folder",
      code: "PHOTO_PERMISSION_UNAVAILABLE",
      message: "无法请求照片权限",
      recovery: "请在图形桌面中重试",
      heading: "导出失败",
      texts: ["无法请求照片权限", "请在图形桌面中重试"],
      buttons: ["关闭", "重新尝试", "改存到文件夹", "返回编辑"],
    },
    {
      name: "a render failure shows the service's texts without the folder",
      code: "RENDER_FAILED",
      message: "视频合成失败",
      recovery: "请检查素材后重试",
      heading: "导出失败",
      texts: ["视频合成失败", "请检查素材后重试"],
      buttons: ["关闭", "重新尝试", "返回编辑"],
    },
  ];
  for (const c of cases) {
    await check(`${c.code}: ${c.name}`, async () => {
      scriptedActions.set("renderAndSave", fail(c.code, c.message ?? "照片权限被拒绝", c.recovery ?? ""));
      const view = await saveToPhotos();
      expect(view.heading === c.heading, `heading ${view.heading}`);
      const texts = c.texts ?? [c.text];
      expect(same(view.texts, texts), `texts ${JSON.stringify(view.texts)}`);
      expect(same(view.buttons, c.buttons), `buttons ${JSON.stringify(view.buttons)}`);
      await page.getByRole("button", { name: "关闭" }).click();
      await page.waitForSelector(".export-card", { state: "detached" });
    });
  }

  await check("the offered actions: repair commands, a reset and save, a retry, the folder", async () => {
    // A refusal view again: copying sends the service's copy, the reset runs before a new save.
    scriptedActions.set("copyRepairCommands", () => [{ type: "result", payload: null }]);
    scriptedActions.set("renderAndSave", fail("PHOTO_PERMISSION_DENIED", "照片权限被拒绝", ""));
    await saveToPhotos();
    const copies = requestsOf("copyRepairCommands");
    await page.getByRole("button", { name: "复制修复命令" }).click();
    await waitFor(async () => requestsOf("copyRepairCommands") === copies + 1, "the copy request");
    let pending;
    scriptedActions.set("resetPhotoAuthorization", (request) => {
      pending = request;
      return [{ type: "progress", stage: "resettingPhotoPermission", progress: 0.2 }];
    });
    const saves = requestsOf("renderAndSave");
    await page.getByRole("button", { name: "重新授权并保存" }).click();
    await page.getByRole("progressbar", { name: "恢复照片授权" }).waitFor();
    expect((await page.getByRole("button", { name: "取消恢复" }).count()) === 1, "the reset's cancel button");
    // The reset's answer arrives; the save is asked again and, scripted, is refused again.
    emit("child-stdout", { pid: [...children.keys()][0], line: JSON.stringify({ requestId: pending.requestId, type: "result", payload: null }) });
    await waitFor(async () => requestsOf("renderAndSave") === saves + 1, "the save after the reset");
    await page.locator(".export-card #export-status-title:not(:text('正在导出'))").waitFor();
    // A pending reset's retry asks for the save again.
    scriptedActions.set("renderAndSave", fail("PHOTO_PERMISSION_RESET_PENDING", "授权尚未生效", ""));
    await page.getByRole("button", { name: "关闭" }).click();
    await saveToPhotos();
    await page.getByRole("button", { name: "重新尝试" }).click();
    await waitFor(async () => requestsOf("renderAndSave") === saves + 3, "the retried save");
    await page.locator(".export-card #export-status-title:not(:text('正在导出'))").waitFor();
    // The folder switch asks for a folder and exports there through the real service.
    dialogAnswers.push([out]);
    await page.getByRole("button", { name: "改存到文件夹" }).click();
    await page.getByText("配对文件已保存").waitFor({ timeout: 120_000 });
    const { readdirSync } = await import("node:fs");
    expect(readdirSync(out).length === 2, `files ${readdirSync(out)}`);
    await page.getByRole("button", { name: "继续编辑" }).click();
  });
}

/** A point of the stage where the stage itself (not one of its controls) is hit. */
async function bareStagePoint() {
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

/** Every value the stage's playback state takes from now on, in order. */
async function recordPlayback() {
  await page.evaluate(() => {
    const stage = document.querySelector(".preview-stage");
    window.__playback = [stage.getAttribute("data-playback")];
    window.__playbackObserver?.disconnect();
    window.__playbackObserver = new MutationObserver(() => {
      const now = stage.getAttribute("data-playback");
      if (window.__playback.at(-1) !== now) window.__playback.push(now);
    });
    window.__playbackObserver.observe(stage, { attributes: true, attributeFilter: ["data-playback"] });
  });
}

async function stageScenario() {
  const media = path.join(scratch, "media");
  mkdirSync(media, { recursive: true });
  const movie = path.join(media, "wide.mp4");
  await makeMovie(movie, 4, 640, 360);
  await startWithOneClip(movie);
  const stage = page.locator(".preview-stage");
  const slot = '[data-collage-slot-id="full"]';
  const playback = () => stage.getAttribute("data-playback");

  await check("a card moved 8 px and released assigns nothing and shows no ghost; Escape ends a drag without assigning", async () => {
    const card = await page.locator(".clip-card").first().boundingBox();
    await page.mouse.move(card.x + 30, card.y + 20);
    await page.mouse.down();
    await page.mouse.move(card.x + 30 + 8, card.y + 20, { steps: 4 });
    expect((await page.locator(".source-drag-ghost").count()) === 0, "a ghost after 8 px");
    await page.mouse.up();
    expect((await page.textContent(".project-summary"))?.includes("画格 0/1"), "the slot was filled");
    expect((await page.locator(".clip-card").first().getAttribute("aria-pressed")) === "true", "the pressed card is not selected");

    const target = await page.locator(slot).boundingBox();
    await page.mouse.move(card.x + 30, card.y + 20);
    await page.mouse.down();
    await page.mouse.move(target.x + target.width / 2, target.y + target.height / 2, { steps: 8 });
    await page.waitForSelector(".source-drag-ghost.over-target");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".source-drag-ghost", { state: "detached" });
    await page.mouse.up();
    expect((await page.locator(".clip-card.dragging").count()) === 0, "the card still shows as dragged");
    expect((await page.textContent(".project-summary"))?.includes("画格 0/1"), `summary ${await page.textContent(".project-summary")}`);
  });

  await dragCardToSlot("wide.mp4", "full");
  await waitFor(async () => (await playback()) === "cover", "the cover state");

  await check("fullscreen: a dialog whose heading clears the window buttons, left with Escape", async () => {
    await page.click(".fullscreen-button");
    await waitFor(() => stage.evaluate((s) => s.classList.contains("is-fullscreen")), "fullscreen");
    expect((await stage.getAttribute("role")) === "dialog" && (await stage.getAttribute("aria-label")) === "全屏拼贴预览", "fullscreen role and name");
    const heading = await page.locator(".monitor-title").boundingBox();
    expect(heading.y >= 52, `the heading sits under the window buttons (top ${heading.y})`);
    await page.screenshot({ path: path.join(artifacts, "stage-fullscreen.png"), animations: "disabled" });
    await page.keyboard.press("Escape");
    await waitFor(() => stage.evaluate((s) => !s.classList.contains("is-fullscreen")), "fullscreen left");
    expect((await stage.getAttribute("role")) === "region", "role after fullscreen");
  });

  await check("Space plays and settles; on a focused button Space is the button's", async () => {
    await page.evaluate(() => document.activeElement?.blur());
    // Leaving fullscreen changed the layout, which replays the collage once by itself.
    await waitFor(async () => (await playback()) === "cover", "the cover after the replay");
    await page.keyboard.press("Space");
    await waitFor(async () => (await playback()) === "playing", "playing after Space");
    await page.keyboard.press("Space");
    await waitFor(async () => (await playback()) === "cover", "the cover after the second Space");

    await recordPlayback();
    await page.focus('button[aria-label="查看素材库使用说明"]');
    await page.keyboard.press("Space");
    await page.waitForSelector("#library-help-popover");
    await page.waitForTimeout(300);
    const seen = await page.evaluate(() => window.__playback);
    expect(JSON.stringify(seen) === JSON.stringify(["cover"]), `Space on a button played the stage: ${seen}`);
    await page.keyboard.press("Escape");
  });

  await check("a window blur ends a hold while the button is still down", async () => {
    const point = await bareStagePoint();
    expect(point, "a bare point on the stage");
    await page.mouse.move(point.x, point.y);
    await page.mouse.down();
    await waitFor(async () => (await playback()) === "playing" && (await stage.evaluate((s) => s.classList.contains("is-holding-preview"))), "held");
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await waitFor(async () => (await playback()) !== "playing" && !(await stage.evaluate((s) => s.classList.contains("is-holding-preview"))), "the hold ended by the blur");
    await waitFor(async () => (await playback()) === "cover", "the cover after the blur");
    await page.mouse.up();
  });

  await check("a custom-ratio handle dragged out to twice its distance doubles 16:9, limited to 3:1", async () => {
    await page.click('[data-collage-slot-id="full"]');
    await page.click('[role="group"][aria-label="场景比例"] >> text=自定义');
    const width = page.locator('input[aria-label="自定义比例宽度"]');
    const height = page.locator('input[aria-label="自定义比例高度"]');
    await waitFor(async () => (await width.inputValue()) === "16" && (await height.inputValue()) === "9", "the clip's own 16:9");
    // The canvas eases to its new shape: take the handle where it comes to rest.
    let handle = await page.locator(".canvas-ratio-handle.se").boundingBox();
    await waitFor(async () => {
      await page.waitForTimeout(150);
      const now = await page.locator(".canvas-ratio-handle.se").boundingBox();
      const still = Math.abs(now.x - handle.x) < 0.5 && Math.abs(now.y - handle.y) < 0.5;
      handle = now;
      return still;
    }, "the handle at rest");
    const shell = await page.locator(".canvas-ratio-handle.se").evaluate((h) => {
      const r = h.parentElement.getBoundingClientRect();
      return { cx: r.left + r.width / 2, cy: r.top + r.height / 2 };
    });
    const x = handle.x + handle.width / 2;
    const y = handle.y + handle.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.waitForSelector(".canvas-ratio-badge", { timeout: 10_000 }).catch(async (error) => {
      await page.mouse.up();
      throw error;
    });
    await page.mouse.move(shell.cx + (x - shell.cx) * 2, y, { steps: 6 });
    const badge = await page.textContent(".canvas-ratio-badge");
    expect(badge.replace(/\s/g, "") === "3:1", `the badge while dragging reads ${badge}`);
    await page.mouse.up();
    await waitFor(async () => (await width.inputValue()) === "3" && (await height.inputValue()) === "1", "3:1 in the fields");
    const caption = await page.textContent(".custom-ratio-caption small");
    const [, w, h] = /导出 (\d+) × (\d+)$/.exec(caption) ?? [];
    expect(Number(w) === 3 * Number(h), `caption ${caption}`);
    expect((await page.locator(".canvas-ratio-badge").count()) === 0, "the badge outlives the drag");
  });

  await check("with reduced motion the settle is a jump: its fades take no time; without, it settles over time", async () => {
    const fades = () => page.$$eval(".cover-frame-video, .cover-frame-image", (els) => els.map((e) => getComputedStyle(e).transitionDuration));
    const releaseStates = async () => {
      const point = await bareStagePoint();
      await page.mouse.move(point.x, point.y);
      await page.mouse.down();
      await waitFor(async () => (await playback()) === "playing", "playing while held");
      await recordPlayback();
      await page.mouse.up();
      await waitFor(async () => (await playback()) === "cover", "the cover after release");
      return page.evaluate(() => window.__playback);
    };
    expect((await fades()).every((d) => d === "0.38s"), `fades with motion: ${await fades()}`);
    const withMotion = await releaseStates();
    expect(JSON.stringify(withMotion) === JSON.stringify(["playing", "settling", "cover"]), `states after release with motion: ${withMotion}`);

    await page.emulateMedia({ reducedMotion: "reduce" });
    expect((await fades()).every((d) => d === "1e-05s"), `fades with reduced motion: ${await fades()}`);
    const reduced = await releaseStates();
    expect(reduced.at(-1) === "cover", `states after release with reduced motion: ${reduced}`);
    await page.emulateMedia({ reducedMotion: "no-preference" });
  });
}

async function editorScenario() {
  const media = path.join(scratch, "media");
  const folder = path.join(scratch, "folder 视频");
  mkdirSync(media, { recursive: true });
  mkdirSync(folder, { recursive: true });
  await Promise.all([
    makeMovie(path.join(media, "wide.mp4"), 3, 640, 360),
    makeMovie(path.join(media, "tall.mov"), 4, 360, 640),
    makeMovie(path.join(media, "short.mp4"), 1, 320, 240),
    makeMovie(path.join(folder, "1.mov"), 3, 320, 240),
    makeMovie(path.join(folder, "2.mov"), 3, 320, 240),
    makeMovie(path.join(folder, "10.mov"), 3, 320, 240),
  ]);
  // A Live Photo pair written by the service's own writers: a 1.5 s collage exported as a pair.
  const exported = await askService("renderAndExport", {
    directoryPath: media,
    project: {
      id: "fixture-live",
      templateId: "single",
      canvas: { width: 360, height: 640, fps: 30, durationMs: 1500 },
      clips: [{
        id: "c", sourcePath: path.join(media, "wide.mp4"), targetSlotId: "full", sourceDurationMs: 3000, startTimeMs: 0,
        crop: { normalizedCenterX: 0.5, normalizedCenterY: 0.5, scale: 1 }, audioEnabled: false, coverTimeMs: 500,
      }],
      coverTimeMs: 500,
    },
  });

  await page.waitForSelector(splash, { state: "detached" });
  await page.keyboard.press("Escape");
  await page.waitForSelector(guide, { state: "detached" });

  await check("files chosen in the dialog: videos and a Live Photo pair come in, a too-short clip is refused", async () => {
    dialogAnswers.push([path.join(media, "wide.mp4"), path.join(media, "short.mp4"), exported.photoPath, exported.videoPath]);
    await page.click(".import-files");
    // The service refuses the short clip with its own text, which the notice carries.
    await waitForNotice("已添加 2 段视频；1 段未添加：short.mp4 只有 1.0 秒，至少需要 2.5 秒");
    const names = await clipNames();
    expect(names.length === 2 && names.includes("wide.mp4") && names.includes(path.basename(exported.videoPath)), `cards ${names}`);
    expect((await page.locator(".clip-card .live-badge").count()) === 1, "one LIVE badge");
    expect(!written.some((r) => r.action === "inspect" && r.payload.path === exported.videoPath), "the paired movie was inspected");
    const pairing = written.find((r) => r.action === "pairLivePhotos");
    expect(pairing && pairing.payload.paths[0] === exported.photoPath, `pairing request ${JSON.stringify(pairing?.payload)}`);
    const label = await page.locator(".clip-card", { hasText: "wide.mp4" }).getAttribute("aria-label");
    expect(label === "wide.mp4，0:03.0", `card label ${label}`);
  });

  await check("every card draws its thumbnail from the served preview", async () => {
    await waitFor(async () => (await page.locator(".clip-thumb-image").count()) === 2, "two thumbnails");
    const src = await page.locator(".clip-thumb-image").first().getAttribute("src");
    expect(src.startsWith("data:image/jpeg"), `thumbnail ${src.slice(0, 30)}`);
  });

  await check("a movie dropped on the window joins the library; the same drop again adds nothing", async () => {
    await emit("file-drop", { kind: "enter", paths: [path.join(media, "tall.mov")] });
    await page.waitForSelector(".file-drop-overlay");
    await emit("file-drop", { kind: "drop", paths: [path.join(media, "tall.mov")], x: 5, y: 5 });
    await page.waitForSelector(".file-drop-overlay", { state: "detached" });
    await waitFor(async () => (await clipNames()).includes("tall.mov"), "the dropped clip");
    const inspections = written.filter((r) => r.action === "inspect").length;
    await emit("file-drop", { kind: "drop", paths: [path.join(media, "tall.mov")] });
    await waitFor(async () => (await clipNames()).length === 3, "three cards");
    expect(written.filter((r) => r.action === "inspect").length === inspections, "the second drop asked the service");
  });

  await check("a linked folder becomes a tab; a rescan reports files added and removed", async () => {
    dialogAnswers.push([folder]);
    await page.click('button:has-text("导入文件夹")');
    await page.waitForSelector('.media-project-tab.selected:has-text("folder 视频")');
    await waitFor(async () => (await clipNames()).length === 3, "three folder cards");
    await page.click('button[aria-label="素材排序"]');
    await page.click('[role="menuitemradio"]:has-text("名称")');
    expect(JSON.stringify(await clipNames()) === JSON.stringify(["1.mov", "2.mov", "10.mov"]), `name order ${await clipNames()}`);
    rmSync(path.join(folder, "2.mov"));
    await makeMovie(path.join(folder, "3.mov"), 3, 320, 240);
    await page.click(".library-sync-button");
    await waitForNotice("新增 1 段视频，移除 1 段已不在文件夹中的视频");
    expect(JSON.stringify(await clipNames()) === JSON.stringify(["1.mov", "3.mov", "10.mov"]), `after rescan ${await clipNames()}`);
    await page.click(".library-sync-button");
    await waitForNotice("文件夹内容已是最新");
  });

  await check("a folder that cannot be read keeps its clips and says so", async () => {
    const moved = folder + "-moved";
    const { renameSync } = await import("node:fs");
    renameSync(folder, moved);
    try {
      await page.click(".library-sync-button");
      await waitForNotice("无法读取这个文件夹");
      expect((await clipNames()).length === 3, "clips were removed");
    } finally {
      renameSync(moved, folder);
    }
  });

  await check("cards dragged into the slots of 上下二拼 fill them; crop drag and zoom move the picture", async () => {
    await page.click('.media-project-tab:has-text("已导入") [role="tab"]');
    await page.click('.template-card[aria-label^="上下二拼"]');
    await dragCardToSlot("wide.mp4", "top");
    await dragCardToSlot("tall.mov", "bottom");
    const top = await page.locator('[data-collage-slot-id="top"]').getAttribute("aria-label");
    expect(top === "上方画面，已放入 wide.mp4", `top cell ${top}`);
    expect((await page.textContent(".project-summary")).startsWith("画格 2/2 · 3.0s · "), "summary");
    // tall.mov (360 × 640) in the bottom half zooms in to 120 %, then a drag pans it.
    await page.click('[data-collage-slot-id="bottom"]');
    await page.click('button[aria-label="放大画面"]');
    await page.click('button[aria-label="放大画面"]');
    expect((await page.textContent(".zoom-value")) === "120%", "zoom value");
    const video = page.locator('[data-collage-slot-id="bottom"] .motion-preview-video');
    const before = await video.evaluate((v) => v.style.left + " " + v.style.top);
    const cell = await page.locator('[data-collage-slot-id="bottom"]').boundingBox();
    await page.mouse.move(cell.x + cell.width / 2, cell.y + cell.height / 2);
    await page.mouse.down();
    await page.mouse.move(cell.x + cell.width / 2 + 30, cell.y + cell.height / 2 + 30, { steps: 4 });
    await page.mouse.up();
    const after = await video.evaluate((v) => v.style.left + " " + v.style.top);
    expect(before !== after, `the picture did not move (${before})`);
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -100);
    await page.keyboard.up("Control");
    await waitFor(async () => (await page.textContent(".zoom-value")) === "141%", `pinch zoom (${await page.textContent(".zoom-value")})`);
  });

  await check("the output size follows the best-resolved slot", async () => {
    const summary = await page.textContent(".project-summary");
    // best: base 1080 × 1920; wide.mp4 (640 × 360) in the top half can carry 0.375 of it,
    // tall.mov zoomed to 1.41 less: 405 × 720, made even.
    expect(summary.endsWith(" · 404 × 720"), `summary ${summary}`);
  });

  await check("holding the stage plays the collage and letting go settles on the key frame", async () => {
    const stage = page.locator(".preview-stage");
    await waitFor(async () => (await stage.getAttribute("data-playback")) === "cover", "the cover state");
    // Press on a bare part of the stage: the key-frame control's own parts (its props among
    // them) do not start the hold, so look for a point where the stage itself is hit.
    const point = await stage.evaluate((s) => {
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
    expect(point, "a bare point on the stage");
    await page.mouse.move(point.x, point.y);
    await page.mouse.down();
    // A replay still pending from the last change may be what plays first on a slow machine;
    // the hold shows in the class.
    await waitFor(
      async () => (await stage.getAttribute("data-playback")) === "playing" && (await stage.evaluate((s) => s.classList.contains("is-holding-preview"))),
      "playing while held, with the holding class",
    );
    await waitFor(
      () => page.$$eval(".motion-preview-video", (vs) => vs.every((v) => !v.paused && v.currentTime > 0.2)),
      "both videos running",
    );
    const playhead = () => page.$eval(".film-keyframe-playhead", (p) => getComputedStyle(p).opacity);
    expect((await playhead()) === "0.7", `the playhead while playing: opacity ${await playhead()}`);
    await page.screenshot({ path: path.join(artifacts, "editor-playing.png"), animations: "disabled" });
    await page.mouse.up();
    await waitFor(async () => (await stage.getAttribute("data-playback")) === "cover", "the cover after release");
    expect(await page.$$eval(".motion-preview-video", (vs) => vs.every((v) => v.paused)), "videos still play");
    expect((await playhead()) === "0", `the playhead at rest: opacity ${await playhead()}`);
  });

  await check("two slots with sound play at 0.58 each; one alone plays at 1", async () => {
    await page.click('[data-collage-slot-id="top"]');
    await page.click('button[aria-label="开启上方画面原声"]');
    await page.click('[data-collage-slot-id="bottom"]', { position: { x: 10, y: 10 } });
    await page.click('button[aria-label="开启下方画面原声"]');
    const sound = () => page.$$eval(".motion-preview-video", (vs) => vs.map((v) => `${v.muted}/${v.volume}`).join(","));
    await waitFor(async () => (await sound()) === "false/0.58,false/0.58", `two voices (${await sound()})`);
    await page.click('button[aria-label="关闭下方画面原声"]');
    await waitFor(async () => (await sound()) === "false/1,true/1", `one voice (${await sound()})`);
  });

  await check("after a change the collage replays once by itself, with sound", async () => {
    const stage = page.locator(".preview-stage");
    await waitFor(async () => (await stage.getAttribute("data-playback")) === "playing", "the automatic replay");
    await waitFor(async () => (await stage.getAttribute("data-playback")) === "cover", "settled after the replay");
    await page.screenshot({ path: path.join(artifacts, "editor-stage.png"), animations: "disabled" });
  });

  await check("a picture dropped on a cell becomes that cell's cover, not the selected cell's", async () => {
    await page.click('[data-collage-slot-id="top"]', { position: { x: 10, y: 10 } });
    const bottom = await page.locator('[data-collage-slot-id="bottom"]').boundingBox();
    await emit("file-drop", { kind: "drop", paths: [exported.photoPath], x: bottom.x + bottom.width / 2, y: bottom.y + bottom.height / 2 });
    await page.waitForSelector('[data-collage-slot-id="bottom"] .cover-frame-image');
    await waitForNotice("已将所选图片设为当前画格封面");
    expect((await page.locator('[data-collage-slot-id="top"] .cover-frame-image').count()) === 0, "the selected cell took the cover");
    const loaded = () => page.$eval('[data-collage-slot-id="bottom"] .cover-frame-image', (img) => img.complete && img.naturalWidth > 0);
    await waitFor(loaded, "the cover picture to load");
  });

  await check("a third of a portrait canvas still holds all of its cell's buttons", async () => {
    await page.click('.template-card[aria-label^="垂直三拼"]');
    await dragCardToSlot("tall.mov", "center");
    await page.click('[data-collage-slot-id="center"]');
    const cell = await page.locator('[data-collage-slot-id="center"]').boundingBox();
    const buttons = page.locator('[data-collage-slot-id="center"] .slot-actions button');
    expect((await buttons.count()) >= 3, "the cell shows no buttons");
    for (const box of await Promise.all((await buttons.all()).map((b) => b.boundingBox()))) {
      const inside = box.x >= cell.x && box.y >= cell.y && box.x + box.width <= cell.x + cell.width && box.y + box.height <= cell.y + cell.height;
      expect(inside, `a button at ${JSON.stringify(box)} sticks out of its cell ${JSON.stringify(cell)}`);
    }
  });

  await check("the library and its tabs survive a restart; the collage starts empty", async () => {
    await page.reload();
    await page.waitForSelector(splash, { state: "detached" });
    await waitFor(async () => (await clipNames()).length === 3, "restored cards");
    const stored = JSON.parse(await storageValue("tessel.project-media.v2"));
    expect(stored.projects.length === 2 && stored.clips.length === 6, `stored ${stored.projects.length} projects, ${stored.clips.length} clips`);
    expect(stored.clips.every((c) => c.previewUrl === undefined), "a runtime URL was stored");
    expect((await page.locator(".collage-slot.empty").count()) === 1, "the collage was kept");
  });
}

// ---- run ------------------------------------------------------------------------------------

const consoleWarnings = [];
const pageErrors = [];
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
  await context.addInitScript(installBridge, `${origin}/asset-token`);
  // The web clipboard (About's copy) keeps what the page writes.
  await context.addInitScript(() => {
    window.__tesselClipboard = [];
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: async (text) => void window.__tesselClipboard.push(String(text)) },
      configurable: true,
    });
  });
  // The speed figures include how long each seek of the page's hidden videos took, and how
  // many seeks each video made before its source was dropped.
  if (scenario === "speed") {
    await context.addInitScript(() => {
      window.__videos = [];
      const createElement = Document.prototype.createElement;
      Document.prototype.createElement = function (name, ...rest) {
        const element = createElement.call(this, name, ...rest);
        if (String(name).toLowerCase() === "video") {
          const record = { seeks: [], dropped: false };
          window.__videos.push(record);
          let since;
          element.addEventListener("seeking", () => (since = performance.now()));
          element.addEventListener("seeked", () => since !== undefined && record.seeks.push(performance.now() - since));
          element.addEventListener("emptied", () => (record.dropped = record.seeks.length > 0 || record.dropped));
        }
        return element;
      };
    });
  }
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
  if (scenario === "frame") await frameScenario();
  else if (scenario === "service") await serviceScenario();
  else if (scenario === "export") await exportScenario();
  else if (scenario === "permissions") await permissionsScenario();
  else if (scenario === "speed") await speedScenario();
  else if (scenario === "stage") await stageScenario();
  else await editorScenario();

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
