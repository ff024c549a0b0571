// The built page in headless Chromium, with a test bridge standing in for the desktop shell.
//
// The harness serves the built page on 127.0.0.1 and installs `window.__tesselBridge` before
// the page's script runs. Its commands are carried out here in Node: `spawn` starts the real
// media service (scenario "service") or is refused as the shell would refuse it (scenario
// "frame"), the child's output lines are forwarded to the page as events, and window and URL
// commands are recorded. Screenshots go to TESSEL_TEST_ARTIFACTS.
//
// Usage: node tests/browser/page-test.mjs frame|service
// Environment: TESSEL_WEBUI_DIST (built page), TESSEL_KESTREL_CANDIDATES (":"-separated paths
// of the service executable; the first that exists is used), TESSEL_TEST_ARTIFACTS.
// Exit status 77 means skipped (the service is not built yet).

import { spawn } from "node:child_process";
import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync, accessSync, constants } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

const scenario = process.argv[2];
if (scenario !== "frame" && scenario !== "service") {
  console.error("usage: page-test.mjs frame|service");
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
if (scenario === "service" && !kestrel.found) {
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
  ".usdz": "model/vnd.usdz+zip",
};

function servePage(request, response) {
  if (request.method !== "GET" && request.method !== "HEAD") {
    response.writeHead(405).end();
    return;
  }
  const urlPath = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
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
let page;

function sandboxEnvironment() {
  const home = path.join(scratch, "home");
  const runtime = path.join(scratch, "runtime");
  for (const dir of [home, runtime]) mkdirSync(dir, { recursive: true, mode: 0o700 });
  return {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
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

async function invoke(cmd, args) {
  recorded.push({ cmd, args });
  switch (cmd) {
    case "spawn":
      return startService(args.program, args.args ?? []);
    case "child-write": {
      const child = children.get(args.pid);
      if (!child) throw new Error(`no child ${args.pid}`);
      for (const line of String(args.data).split("\n")) if (line) written.push(JSON.parse(line));
      await new Promise((resolve, reject) => child.stdin.write(args.data, (error) => (error ? reject(error) : resolve())));
      return null;
    }
    case "child-kill":
      children.get(args.pid)?.kill("SIGTERM");
      return null;
    case "dialog-open":
      return null;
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

let passed = 0;
let failed = 0;
async function check(name, body) {
  try {
    await body();
    passed += 1;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n  ${String(error?.stack ?? error).split("\n").join("\n  ")}`);
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

async function waitFor(predicate, what) {
  const deadline = Date.now() + 30_000;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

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
  ],
  viewport: { width: 1280, height: 820 },
  locale: "zh-CN",
});

try {
  await context.exposeBinding("__tesselInvoke", (_source, cmd, args) => invoke(cmd, args));
  await context.addInitScript(installBridge, `${origin}/asset-token`);
  page = context.pages()[0] ?? (await context.newPage());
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
  else await serviceScenario();

  await check("the page raised no script errors", async () => {
    expect(pageErrors.length === 0, pageErrors.join("\n"));
  });
} finally {
  await context.close().catch(() => {});
  for (const child of children.values()) child.kill("SIGKILL");
  server.close();
  rmSync(scratch, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
