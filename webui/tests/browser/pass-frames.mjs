// What the stage shows during a preview pass, frame by frame: for each slot's motion video,
// every frame it presents (its media time and when it is shown), from the browser's video frame
// callbacks, and how the slots' frames compare. Shared by the playback test and the speed
// bench.

import { page } from "./page-host.mjs";

const frame = 1 / 30;

/**
 * From now on, every frame each slot's motion video presents while a pass's clock runs. The
 * pass runs from the first playhead past 0 while the stage plays to the end of playing; frames
 * shown before (the videos seeking their starts, a seek still landing from the rest before)
 * are not the pass's.
 */
export async function recordPass(slots) {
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

/** The recorded pass's frames by slot id. */
export function passFrames() {
  return page.evaluate(() => window.__passFrames());
}

/**
 * Where each slot's frames went back, how far apart the slots stood (`gaps`, seconds, one per
 * comparison) and where that was more than two frames (`apart`). Each frame is compared with
 * where every other slot stood when it was shown: between that slot's frames shown just
 * before and just after, so that a frame a busy machine drops is no disagreement.
 */
export function judgePass(slots, frames) {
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
  const gaps = [];
  const apart = [];
  for (const id of slots) {
    for (const { shown, media } of frames[id]) {
      for (const other of slots) {
        if (other === id) continue;
        const there = at(frames[other], shown);
        const gap = Math.abs(media - there);
        gaps.push(gap);
        if (gap > 2 * frame + 0.005) apart.push(`${id} ${media.toFixed(3)} / ${other} ${there.toFixed(3)} at ${Math.round(shown)} ms`);
      }
    }
  }
  return { backwards, gaps, apart, comparisons: gaps.length, counts: slots.map((id) => frames[id].length) };
}
