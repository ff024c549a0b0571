// A measurement, not a test (see bench/README.md): how long the page's thread was held while the
// timeline and the film strip draw a long clip, how late key presses were handled meanwhile, how
// long the export dialog of a 15 s collage took to show, how the stage plays the clip in three
// slots (how soon a pass moves, whether its frames go back, how far apart the slots stand), and
// what a duration drag costs with the page's processor slowed down.
//
// Usage: node tests/browser/speed.mjs (environment: see page-host.mjs)

import { mkdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { scratch, page, makeMovie, dragCardToSlot, startWithOneClip, runPage } from "./page-host.mjs";
import { judgePass, passFrames, recordPass } from "./pass-frames.mjs";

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
  const quantile = (values, q) => sorted(values)[Math.min(values.length - 1, Math.floor(values.length * q))] ?? NaN;

  const playback = await measurePlayback();
  const dragging = await measureDrag();
  const handlerDelays = during.keys.map((k) => k[0]);
  const toFrame = during.keys.map((k) => k[1]);
  console.log(`speed: 16 s 1920x1080 clip, Live duration 15 s; load average ${os.loadavg().map((v) => v.toFixed(1)).join(" ")}, ${os.cpus().length} processors`);
  console.log(`speed: timeline thumbnails drawn after ${thumbnailsAt ?? "-"} ms, film strip after ${stripAt ?? "-"} ms (not within 120 s: -)`);
  console.log(`speed: tasks of 50 ms or more meanwhile: ${during.tasks.length}, longest ${round(Math.max(0, ...during.tasks))} ms`);
  console.log(`speed: ${during.keys.length} key presses: handler delay median ${round(median(handlerDelays))} ms, longest ${round(Math.max(...handlerDelays))} ms; to the next frame median ${round(median(toFrame))} ms, longest ${round(Math.max(...toFrame))} ms`);
  console.log(`speed: hidden videos meanwhile (seeks made, longest seek ms, source dropped): ${hidden.map((v) => `${v.seeks.length}/${round(Math.max(...v.seeks))}/${v.dropped ? "dropped" : "kept"}`).join(" ")}`);
  console.log(`speed: the thumbnails' 24 seeks on the preview one by one: median ${round(median(seeks))} ms, longest ${round(Math.max(...seeks))} ms`);
  console.log(`speed: export dialog shown after ${opens.map(round).join(", ")} ms (press to drawn frame)`);
  for (const { throttle, passes } of playback) {
    const gaps = passes.flatMap((p) => p.gaps).map((g) => g * 30);
    console.log(
      `speed: stage, three slots of the clip, 3 s passes, page's processor ${throttle}×: ` +
        `first frame moving ${passes.map((p) => round(p.firstMove)).join(", ")} ms after Space; frames back ${passes.map((p) => p.backwards).join(", ")}; ` +
        `slots apart (frames) median ${quantile(gaps, 0.5).toFixed(2)}, 90 % ${quantile(gaps, 0.9).toFixed(2)}, most ${Math.max(...gaps).toFixed(2)}; ` +
        `frames shown per second ${passes.map((p) => p.fps.map((f) => f.toFixed(0)).join("/")).join(", ")}`,
    );
  }
  console.log(
    `speed: trailing handle dragged over 900 ms in 12 steps, page's processor 6×: ${dragging.changes} changes in ${dragging.frames} frames (most in one frame ${dragging.mostPerFrame}); ` +
      `stage seeks meanwhile ${dragging.seeks}; last change ${round(dragging.lastChangeAfterRelease)} ms after the release; end ${dragging.atRelease} at the release (pointer at ${dragging.expected}), ${dragging.later} two seconds later`,
  );
}

/** Three passes of the stage with the clip in three slots, at full speed and slowed 4×. */
async function measurePlayback() {
  const slots = ["left", "center", "right"];
  const stage = page.locator(".preview-stage");
  const state = () => stage.getAttribute("data-playback");
  const settled = async () => {
    await page.waitForFunction(() => document.querySelector(".preview-stage").getAttribute("data-playback") === "cover");
    await page.waitForTimeout(1500);
    await page.waitForFunction(() => document.querySelector(".preview-stage").getAttribute("data-playback") === "cover");
  };
  await page.click('.template-card[aria-label^="垂直三拼"]');
  for (const id of slots) await dragCardToSlot("long.mp4", id);
  await page.click('[data-collage-slot-id="left"]', { position: { x: 10, y: 10 } });
  await page.getByRole("combobox", { name: "所有画格的 Live 时长" }).selectOption("3000");
  await settled();
  const cdp = await page.context().newCDPSession(page);
  const results = [];
  for (const throttle of [1, 4]) {
    await cdp.send("Emulation.setCPUThrottlingRate", { rate: throttle });
    const passes = [];
    for (let i = 0; i < 3; i += 1) {
      await page.evaluate(() => {
        document.activeElement?.blur();
        window.addEventListener("keydown", (event) => (window.__spaceAt = event.timeStamp), { capture: true, once: true });
      });
      await recordPass(slots);
      await page.keyboard.press("Space");
      await page.waitForFunction(() => document.querySelector(".preview-stage").getAttribute("data-playback") === "playing");
      while ((await state()) === "playing") await page.waitForTimeout(100);
      const frames = await passFrames();
      const { firstMove, all } = await page.evaluate(() => ({
        all: window.__frames,
        firstMove: Math.min(...Object.values(window.__frames).map((list) => list.find((f) => f.shown > window.__spaceAt && f.media > 0.001)?.shown ?? Infinity)) - window.__spaceAt,
      }));
      const { backwards, gaps } = judgePass(slots, frames);
      const fps = slots.map((id) => {
        const list = frames[id];
        return list.length > 1 ? ((list.length - 1) * 1000) / (list.at(-1).shown - list[0].shown) : 0;
      });
      passes.push({ firstMove, backwards: backwards.length, gaps, fps, shown: Object.values(all).map((l) => l.length) });
      await settled();
    }
    results.push({ throttle, passes });
  }
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  await cdp.detach();
  return results;
}

/** A drag of the trailing handle with the page's processor slowed 6×: what it changed and when. */
async function measureDrag() {
  const trailing = page.locator('[role="slider"][aria-label="片段右侧手柄"]');
  const box = await trailing.boundingBox();
  const viewport = await page.locator(".timeline-viewport").boundingBox();
  const sourceMs = await page.evaluate(() => document.querySelector(".motion-preview-video").duration * 1000);
  const before = Number(await trailing.getAttribute("aria-valuenow"));
  const dx = (-900 * viewport.width) / sourceMs;
  await page.evaluate(() => {
    const handle = document.querySelector('[aria-label="片段右侧手柄"]');
    const record = { changes: [], frames: 0, seeks: 0, releasedAt: undefined };
    window.__drag = record;
    let frame = 0;
    const count = () => {
      frame += 1;
      record.frames = frame;
      if (record.releasedAt === undefined) requestAnimationFrame(count);
    };
    requestAnimationFrame(count);
    new MutationObserver(() => record.changes.push({ at: performance.now(), frame })).observe(handle, { attributes: true, attributeFilter: ["aria-valuenow"] });
    window.addEventListener("pointerup", (event) => (record.releasedAt = event.timeStamp), { capture: true, once: true });
    for (const video of document.querySelectorAll(".collage-slot video")) video.addEventListener("seeking", () => record.releasedAt === undefined && (record.seeks += 1));
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 6 });
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + dx, box.y + box.height / 2, { steps: 12 });
  await page.mouse.up();
  const atRelease = Number(await trailing.getAttribute("aria-valuenow"));
  await page.waitForTimeout(2000);
  const later = Number(await trailing.getAttribute("aria-valuenow"));
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  await cdp.detach();
  const record = await page.evaluate(() => window.__drag);
  const perFrame = new Map();
  for (const { frame } of record.changes) perFrame.set(frame, (perFrame.get(frame) ?? 0) + 1);
  return {
    changes: record.changes.length,
    frames: record.frames,
    mostPerFrame: Math.max(0, ...perFrame.values()),
    seeks: record.seeks,
    lastChangeAfterRelease: (record.changes.at(-1)?.at ?? record.releasedAt) - record.releasedAt,
    atRelease,
    later,
    expected: before - 900,
  };
}

// The figures include how long each seek of the page's hidden videos took, and how many seeks
// each video made before its source was dropped.
function countSeeks() {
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
}

await runPage("speed", speedScenario, { initScript: countSeeks });
