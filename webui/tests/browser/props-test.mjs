// The key-frame control's 3D props in headless Chromium, once with WebGL (SwiftShader) and
// once with WebGL turned off. The built page is served on 127.0.0.1 with a test bridge that
// refuses to start the media service (the props need none). Screenshots go to
// TESSEL_TEST_ARTIFACTS.
//
// Usage: node tests/browser/props-test.mjs
// Environment: TESSEL_WEBUI_DIST (built page), TESSEL_TEST_ARTIFACTS.

import { createReadStream, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

import { check, expect, finish } from "./checks.mjs";

const dist = path.resolve(process.env.TESSEL_WEBUI_DIST ?? "dist");
const artifacts = path.resolve(process.env.TESSEL_TEST_ARTIFACTS ?? "test-artifacts");
const chromiumPath = "/usr/bin/chromium";
for (const [file, what] of [
  [path.join(dist, "index.html"), "the built page"],
  [chromiumPath, "Debian package chromium"],
]) {
  if (!existsSync(file)) {
    console.error(`${file} is missing (${what})`);
    process.exit(1);
  }
}
const rendererChunk = readdirSync(path.join(dist, "assets")).find((name) => /^filmObjectRenderer-.*\.js$/.test(name));

const contentTypes = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png", ".usdz": "model/vnd.usdz+zip" };
const modelRequests = [];
// While set, model requests get no answer until `releaseModels` (a model that comes late).
let holdModels = false;
const heldModels = [];
function releaseModels() {
  holdModels = false;
  for (const release of heldModels.splice(0)) release();
}

function servePage(request, response) {
  const urlPath = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
  const file = path.resolve(dist, "." + (urlPath === "/" ? "/index.html" : urlPath));
  if (!file.startsWith(dist + path.sep) || !existsSync(file) || !statSync(file).isFile()) {
    response.writeHead(404).end();
    return;
  }
  if (file.endsWith(".usdz")) {
    modelRequests.push(path.basename(file));
    if (holdModels) {
      heldModels.push(() => servePage(request, response));
      return;
    }
  }
  response.writeHead(200, { "Content-Type": contentTypes[path.extname(file)] ?? "application/octet-stream" });
  createReadStream(file).pipe(response);
}

// Before the page's script: a bridge that refuses the service, the guide already seen, every
// WebGL context the page makes kept for inspection, and (when asked) 10-s timers held back
// so that a fallback can only come from the failure itself, or kept for the test to run when
// it chooses (`__runLongTimers`), so that a late model meets its limit without a 10-s wait.
function prepare(longTimers) {
  window.__tesselBridge = {
    assetBase: `${location.origin}/asset-token`,
    invoke: async (cmd) => {
      if (cmd === "spawn") throw new Error("spawn refused: the media service is not available");
      return null;
    },
    on: () => () => {},
  };
  localStorage.setItem("tessel.onboarding.import-guide.v1", "completed");
  window.__glContexts = [];
  const getContext = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (type, ...rest) {
    const context = getContext.call(this, type, ...rest);
    if (context && /webgl/.test(type) && !window.__glContexts.includes(context)) window.__glContexts.push(context);
    return context;
  };
  if (longTimers) {
    const setTimeoutBefore = window.setTimeout;
    const clearTimeoutBefore = window.clearTimeout;
    const kept = new Map();
    let next = 1e9;
    window.setTimeout = (fn, ms, ...args) => {
      if (ms < 10_000) return setTimeoutBefore(fn, ms, ...args);
      if (longTimers === "hold") return 0;
      next += 1;
      kept.set(next, () => fn(...args));
      return next;
    };
    window.clearTimeout = (id) => (kept.delete(id) ? undefined : clearTimeoutBefore(id));
    window.__runLongTimers = () => {
      const due = [...kept.values()];
      kept.clear();
      for (const run of due) run();
      return due.length;
    };
  }
}

const statuses = (page) => page.$$eval(".film-object-model", (nodes) => nodes.map((n) => `${n.classList[1]}:${n.getAttribute("data-model-status")}`).sort());

async function openPage(origin, args, longTimers) {
  const scratch = mkdtempSync(path.join(os.tmpdir(), "tessel-props-"));
  const context = await chromium.launchPersistentContext(path.join(scratch, "profile"), {
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", ...args],
    viewport: { width: 1280, height: 820 },
    locale: "zh-CN",
  });
  await context.addInitScript(prepare, longTimers);
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  await page.goto(`${origin}/index.html`);
  // SwiftShader can hold the page's thread for long stretches on a busy two-core machine.
  page.setDefaultTimeout(120_000);
  await page.waitForSelector(".film-keyframe-control");
  return {
    page,
    errors,
    close: async () => {
      await context.close().catch(() => {});
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}

mkdirSync(artifacts, { recursive: true });
const server = http.createServer(servePage);
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

try {
  // SwiftShader on a busy test machine can take longer than the props wait; the 10-s timer is
  // held back here too, so this run is about the drawing (the timer has its own tests).
  const withGl = await openPage(origin, ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"], "hold");
  try {
    const { page } = withGl;
    await check("with WebGL both props show their models", async () => {
      await page.waitForFunction(() => document.querySelectorAll('.film-object-model[data-model-status="ready"]').length === 2, null, { timeout: 120_000 });
      expect(JSON.stringify(await statuses(page)) === JSON.stringify(["cartridge:ready", "loupe:ready"]), `statuses ${await statuses(page)}`);
      expect((await page.locator(".film-object-fallback").count()) === 0, "a flat drawing is still shown");
      expect(modelRequests.some((m) => m.startsWith("TesselFilm-")) && modelRequests.some((m) => m.startsWith("PreviewLoupe-")), `models fetched: ${modelRequests}`);
      // One live context per prop.
      const contexts = await page.evaluate(() => window.__glContexts.map((c) => c.isContextLost()));
      expect(JSON.stringify(contexts) === "[false,false]", `contexts ${JSON.stringify(contexts)}`);
      await page.waitForSelector('.film-keyframe-control[data-phase="empty"]');
    });

    await check("the canvases are not blank: hiding them changes the picture", async () => {
      for (const kind of ["cartridge", "loupe"]) {
        const block = page.locator(`.film-object-model.${kind}`);
        const shown = await block.screenshot({ animations: "disabled" });
        await block.evaluate((node) => (node.querySelector("canvas").style.visibility = "hidden"));
        const hidden = await block.screenshot({ animations: "disabled" });
        await block.evaluate((node) => (node.querySelector("canvas").style.visibility = ""));
        expect(!shown.equals(hidden), `the ${kind} canvas draws nothing`);
      }
      await page.locator(".film-keyframe-control").screenshot({ path: path.join(artifacts, "props-webgl.png"), animations: "disabled" });
    });

    await check("a disposed renderer, and one whose load is aborted, leave no live WebGL context", async () => {
      const result = await page.evaluate(async (chunk) => {
        const { createFilmObjectRenderer } = await import(`/assets/${chunk}`);
        const before = window.__glContexts.length;
        const canvas = document.createElement("canvas");
        canvas.style.cssText = "position:fixed;left:0;top:0;width:62px;height:62px";
        document.body.append(canvas);
        const renderer = await createFilmObjectRenderer(canvas, "loupe", new AbortController().signal);
        renderer.render({ reveal: 0.5, turn: 0, tiltX: 0, tiltY: 0 });
        const made = window.__glContexts.slice(before);
        renderer.dispose();
        const afterDispose = made.map((c) => c.isContextLost());

        const aborted = document.createElement("canvas");
        document.body.append(aborted);
        const controller = new AbortController();
        const creating = createFilmObjectRenderer(aborted, "cartridge", controller.signal);
        controller.abort();
        const outcome = await creating.then(
          () => "made",
          (error) => error.name,
        );
        const abortedContexts = window.__glContexts.slice(before + made.length).map((c) => c.isContextLost());
        canvas.remove();
        aborted.remove();
        return { afterDispose, outcome, abortedContexts };
      }, rendererChunk);
      expect(JSON.stringify(result.afterDispose) === "[true]", `after dispose ${JSON.stringify(result)}`);
      expect(result.outcome === "AbortError", `aborted load ${JSON.stringify(result)}`);
      expect(result.abortedContexts.every((lost) => lost), `aborted load ${JSON.stringify(result)}`);
    });

    await check("the page raised no script errors", async () => expect(withGl.errors.length === 0, withGl.errors.join("\n")));
  } finally {
    await withGl.close();
  }

  const withoutGl = await openPage(origin, ["--disable-webgl", "--disable-3d-apis", "--disable-gpu"], "hold");
  try {
    const { page } = withoutGl;
    await check("without WebGL both props fall back at once (the 10-s timer is held back) and the control works", async () => {
      await page.waitForFunction(() => document.querySelectorAll('.film-object-model[data-model-status="fallback"]').length === 2);
      expect(JSON.stringify(await statuses(page)) === JSON.stringify(["cartridge:fallback", "loupe:fallback"]), `statuses ${await statuses(page)}`);
      expect((await page.textContent(".film-object-fallback.cartridge"))?.replace(/\s/g, "") === "Tessel400", "canister label");
      const live = await page.evaluate(() => window.__glContexts.filter((c) => !c.isContextLost()).length);
      expect(live === 0, `${live} live WebGL contexts`);
      await page.waitForSelector('.film-keyframe-control[data-phase="empty"]');
      expect((await page.textContent(".film-keyframe-readout")).includes("选择画格后设置关键帧"), "readout");
      await page.locator(".film-keyframe-control").screenshot({ path: path.join(artifacts, "props-fallback.png"), animations: "disabled" });
    });
    await check("the page raised no script errors", async () => expect(withoutGl.errors.length === 0, withoutGl.errors.join("\n")));
  } finally {
    await withoutGl.close();
  }

  // With WebGL, but the models do not come: the limit (run by the test once both models are
  // asked for) shows the flat drawings, the load is given up, and the models that arrive after
  // that change nothing.
  holdModels = true;
  const late = await openPage(origin, ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--ignore-gpu-blocklist"], "keep");
  try {
    const { page } = late;
    await check("models later than the limit: the flat drawings show, the control works, and no WebGL context stays live", async () => {
      // The renderers ask for their models once WebGL is up, which SwiftShader can make slow.
      for (const deadline = Date.now() + 120_000; heldModels.length < 2 && Date.now() < deadline; ) await new Promise((resolve) => setTimeout(resolve, 50));
      expect(heldModels.length === 2, `${heldModels.length} model requests`);
      expect(JSON.stringify(await statuses(page)) === JSON.stringify(["cartridge:loading", "loupe:loading"]), `statuses ${await statuses(page)}`);
      const limits = await page.evaluate(() => window.__runLongTimers());
      expect(limits === 2, `${limits} limits ran`);
      await page.waitForFunction(() => document.querySelectorAll('.film-object-model[data-model-status="fallback"]').length === 2);
      await page.waitForSelector('.film-keyframe-control[data-phase="empty"]');
      releaseModels();
      await page.waitForFunction(() => window.__glContexts.length === 2 && window.__glContexts.every((c) => c.isContextLost()));
      // Time for a late renderer to make itself ready, had the load not been given up.
      await page.waitForTimeout(1000);
      expect(JSON.stringify(await statuses(page)) === JSON.stringify(["cartridge:fallback", "loupe:fallback"]), `statuses ${await statuses(page)}`);
      expect((await page.locator(".film-object-fallback").count()) === 2, "the flat drawings went away");
    });
    await check("the page raised no script errors", async () => expect(late.errors.length === 0, late.errors.join("\n")));
  } finally {
    releaseModels();
    await late.close();
  }
} finally {
  server.close();
}

finish();
