// The stage's preview playback with three real movies side by side: every slot held to the
// stage's clock (its frames only move forward and the slots stay together, also with the page's
// processor slowed down), a pass longer than the clips that holds their last frames and settles
// on the key frame, the loop while a press lasts, and a tap that clears the selection.
//
// Usage: node tests/browser/playback-test.mjs (environment: see page-host.mjs)

import { mkdirSync } from "node:fs";
import path from "node:path";

import { check, expect, waitFor } from "./checks.mjs";
import { scratch, page, dialogAnswers, makeMovie, dragCardToSlot, startWithOneClip, clipNames, bareStagePoint, runPage } from "./page-host.mjs";

const slots = ["left", "center", "right"];
const frame = 1 / 30;

/**
 * From now on, every frame each slot's motion video presents while a pass's clock runs: its
 * media time and when it is shown. The pass runs from the first playhead past 0 while the
 * stage plays to the end of playing; frames shown before (the videos seeking their starts, a
 * seek still landing from the rest before) are not the pass's.
 */
async function recordFrames() {
  await page.evaluate((ids) => {
    window.__frames = Object.fromEntries(ids.map((id) => [id, []]));
    window.__recording = (window.__recording ?? 0) + 1;
    const serial = window.__recording;
    const stage = document.querySelector(".preview-stage");
    const pass = { from: Infinity, to: Infinity };
    window.__passObserver?.disconnect();
    window.__passObserver = new MutationObserver(() => {
      const playing = stage.getAttribute("data-playback") === "playing";
      if (playing && pass.from === Infinity && Number(stage.getAttribute("data-playhead")) > 0) pass.from = performance.now();
      if (!playing && pass.from !== Infinity && pass.to === Infinity) pass.to = performance.now();
    });
    window.__passObserver.observe(stage, { attributes: true, attributeFilter: ["data-playhead", "data-playback"] });
    for (const id of ids) {
      const video = document.querySelector(`[data-collage-slot-id="${id}"] .motion-preview-video`);
      const onFrame = (_now, meta) => {
        if (window.__recording !== serial) return;
        window.__frames[id].push({ shown: meta.expectedDisplayTime, media: meta.mediaTime });
        video.requestVideoFrameCallback(onFrame);
      };
      video.requestVideoFrameCallback(onFrame);
    }
    window.__passFrames = () =>
      Object.fromEntries(Object.entries(window.__frames).map(([id, list]) => [id, list.filter((f) => f.shown >= pass.from && f.shown <= pass.to)]));
  }, slots);
}

/**
 * Where each slot's frames went back, and where two slots stood more than two frames apart.
 * Each frame is compared with where every other slot stood when it was shown: between that
 * slot's frames shown just before and just after, so that a frame a busy machine drops is no
 * disagreement.
 */
function judgeFrames(frames) {
  const backwards = [];
  for (const id of slots) {
    const list = frames[id];
    for (let i = 1; i < list.length; i += 1) if (list[i].media < list[i - 1].media) backwards.push(`${id}: ${list[i - 1].media.toFixed(3)} → ${list[i].media.toFixed(3)}`);
  }
  const at = (list, shown) => {
    const next = list.findIndex((f) => f.shown >= shown);
    if (next === 0 || list.length === 0) return list[0]?.media ?? 0;
    if (next < 0) return list.at(-1).media;
    const a = list[next - 1];
    const b = list[next];
    return b.shown === a.shown ? b.media : a.media + ((b.media - a.media) * (shown - a.shown)) / (b.shown - a.shown);
  };
  const apart = [];
  let comparisons = 0;
  for (const id of slots) {
    for (const { shown, media } of frames[id]) {
      for (const other of slots) {
        if (other === id) continue;
        comparisons += 1;
        const there = at(frames[other], shown);
        if (Math.abs(media - there) > 2 * frame + 0.005) apart.push(`${id} ${media.toFixed(3)} / ${other} ${there.toFixed(3)} at ${Math.round(shown)} ms`);
      }
    }
  }
  return { backwards, apart, comparisons, counts: slots.map((id) => frames[id].length) };
}

/**
 * The slots count as together when at most 5 % of the comparisons find two of them more than
 * two frames apart: one decoder held up for a moment on a crowded machine shows in a few
 * frames, a slot not held to the stage's clock drifts away and fails most of them.
 */
function expectTogether({ apart, comparisons }) {
  expect(apart.length <= 0.05 * comparisons, `slots apart in ${apart.length} of ${comparisons} comparisons: ${apart.slice(0, 5).join(", ")}`);
}

async function playbackScenario() {
  const media = path.join(scratch, "media");
  mkdirSync(media, { recursive: true });
  const names = ["a.mp4", "b.mp4", "c.mp4"];
  await Promise.all(names.map((name) => makeMovie(path.join(media, name), 5, 640, 360)));
  await startWithOneClip(path.join(media, names[0]));
  dialogAnswers.push(names.slice(1).map((name) => path.join(media, name)));
  await page.click(".import-files");
  await waitFor(async () => (await clipNames()).length === 3, "three cards");
  await page.click('.template-card[aria-label^="垂直三拼"]');
  for (const [i, id] of slots.entries()) await dragCardToSlot(names[i], id);

  const stage = page.locator(".preview-stage");
  const playback = () => stage.getAttribute("data-playback");
  const duration = page.getByRole("combobox", { name: "所有画格的 Live 时长" });
  // A change of the layout plays the collage once by itself; the checks start from its end.
  const afterReplay = async () => {
    await waitFor(async () => (await playback()) === "playing", "the automatic replay");
    await waitFor(async () => (await playback()) === "cover", "the cover after the replay");
  };
  const setDuration = async (ms) => {
    await page.click('[data-collage-slot-id="left"]', { position: { x: 10, y: 10 } });
    await duration.selectOption(String(ms));
    await afterReplay();
    await page.evaluate(() => document.activeElement?.blur());
  };
  const spacePass = async () => {
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press("Space");
    await waitFor(async () => (await playback()) === "playing", "playing after Space");
    await waitFor(async () => (await playback()) === "cover", "the cover after the pass");
    return page.evaluate(() => window.__passFrames());
  };
  await afterReplay();

  await check("a tap on the stage clears the slot selection", async () => {
    await page.click('[data-collage-slot-id="center"]', { position: { x: 10, y: 10 } });
    await waitFor(async () => (await page.getAttribute('[data-collage-slot-id="center"]', "aria-pressed")) === "true", "the selected slot");
    const point = await bareStagePoint();
    await page.mouse.click(point.x, point.y);
    await waitFor(async () => (await page.locator('[data-collage-slot-id][aria-pressed="true"]').count()) === 0, "no slot selected");
  });

  for (const throttle of [1, 4]) {
    const slowed = throttle > 1 ? ` with the page's processor slowed ${throttle}×` : "";
    await check(`a pass's frames only move forward and the slots stay within two frames of each other${slowed}`, async () => {
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Emulation.setCPUThrottlingRate", { rate: throttle });
      try {
        await recordFrames();
        const frames = await spacePass();
        const judged = judgeFrames(frames);
        const { backwards, counts } = judged;
        expect(counts.every((n) => n >= 10), `frames shown per slot: ${counts}`);
        expect(backwards.length === 0, `frames went back: ${backwards.slice(0, 5).join(", ")}`);
        expectTogether(judged);
      } finally {
        await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
        await cdp.detach();
      }
    });
  }

  await check("a slot that falls behind during a pass catches up with the stage's clock", async () => {
    await recordFrames();
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press("Space");
    const playhead = () => stage.getAttribute("data-playhead").then(Number);
    await waitFor(async () => (await playback()) === "playing" && (await playhead()) >= 0.15, "a pass under way");
    // The middle slot's video is set back 0.6 s, as a video that stalled for a moment would be.
    const kicked = await page.evaluate(() => {
      const video = document.querySelector('[data-collage-slot-id="center"] .motion-preview-video');
      video.currentTime = Math.max(0, video.currentTime - 0.6);
      return performance.now();
    });
    await waitFor(async () => (await playback()) === "cover", "the cover after the pass");
    const frames = await page.evaluate(() => window.__passFrames());
    const late = Object.fromEntries(Object.entries(frames).map(([id, list]) => [id, list.filter((f) => f.shown >= kicked + 1300)]));
    const judged = judgeFrames(late);
    const { counts } = judged;
    expect(counts.every((n) => n >= 5), `frames shown per slot late in the pass: ${counts}`);
    expectTogether(judged);
  });

  await check("clips shorter than the duration hold their last frames while the playhead runs on, then rest on the key frame", async () => {
    await setDuration(15000);
    await recordFrames();
    await page.keyboard.press("Space");
    const state = () =>
      page.evaluate(() => ({
        playhead: Number(document.querySelector(".preview-stage").getAttribute("data-playhead")),
        playback: document.querySelector(".preview-stage").getAttribute("data-playback"),
        videos: [...document.querySelectorAll(".motion-preview-video")].map((v) => ({ time: v.currentTime, paused: v.paused, ended: v.ended, duration: v.duration })),
      }));
    await waitFor(async () => (await state()).playhead > 0.5, "the playhead past the clips' end");
    const held = await state();
    expect(held.playback === "playing", `playback ${held.playback}`);
    for (const v of held.videos) expect(v.paused && !v.ended && v.time >= v.duration - 0.1, `a clip past its end: ${JSON.stringify(v)}`);
    await waitFor(async () => (await state()).playhead > held.playhead + 0.05, "the playhead running on");
    await waitFor(async () => (await playback()) === "cover", "the cover after the pass");
    const { backwards } = judgeFrames(await page.evaluate(() => window.__passFrames()));
    expect(backwards.length === 0, `frames went back: ${backwards.slice(0, 5).join(", ")}`);
    // Every slot's videos at its key frame (1.5 s), and still there a moment later.
    const keyFrames = () => page.$$eval(".motion-preview-video, .cover-frame-video", (vs) => vs.map((v) => (v.seeking ? `seeking ${v.currentTime} rs${v.readyState} ns${v.networkState} p${v.paused}` : v.currentTime.toFixed(3))));
    await waitFor(async () => (await keyFrames()).every((t) => t === "1.500"), `the key frames (${await keyFrames()})`);
    await page.waitForTimeout(2000);
    expect((await keyFrames()).every((t) => t === "1.500"), `after a moment: ${await keyFrames()}`);
  });

  await check("a press held on the stage loops the preview until it is let go", async () => {
    await setDuration(1000);
    await page.evaluate(() => {
      const stage = document.querySelector(".preview-stage");
      window.__playheads = [];
      window.__playheadObserver = new MutationObserver(() => {
        if (stage.getAttribute("data-playback") === "playing") window.__playheads.push(Number(stage.getAttribute("data-playhead")));
      });
      window.__playheadObserver.observe(stage, { attributes: true, attributeFilter: ["data-playhead", "data-playback"] });
    });
    const point = await bareStagePoint();
    expect(point, "a bare point on the stage");
    await page.mouse.move(point.x, point.y);
    await page.mouse.down();
    // A second pass shows as the playhead starting over while the stage goes on playing.
    const loops = () => page.evaluate(() => window.__playheads.filter((p, i, all) => i > 0 && all[i - 1] >= 0.6 && p <= 0.3).length);
    await waitFor(async () => (await loops()) >= 1 && (await playback()) === "playing", "a second pass while held");
    await page.mouse.up();
    await waitFor(async () => (await playback()) === "cover", "the cover after the release");
    await page.evaluate(() => window.__playheadObserver.disconnect());
  });
}

await runPage("playback", playbackScenario);
