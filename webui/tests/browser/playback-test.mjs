// The stage's preview playback with three real movies side by side: every slot held to the
// stage's clock (its frames only move forward and the slots stay together, also with the page's
// processor slowed down), a clip whose movie comes late dropped onto a playing slot (its cell
// never shows nothing, and no pass runs it behind the others), a pass longer than the clips
// that holds their last frames and settles on the key frame, the loop while a press lasts, and
// a tap that clears the selection.
//
// Usage: node tests/browser/playback-test.mjs (environment: see page-host.mjs)

import { mkdirSync } from "node:fs";
import path from "node:path";

import { check, expect, waitFor } from "./checks.mjs";
import { scratch, page, dialogAnswers, makeMovie, dragCardToSlot, startWithOneClip, clipNames, bareStagePoint, runPage, serveLate } from "./page-host.mjs";
import { judgePass, passFrames, recordPass } from "./pass-frames.mjs";

const slots = ["left", "center", "right"];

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
    return passFrames();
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
        await recordPass(slots);
        const frames = await spacePass();
        const judged = judgePass(slots, frames);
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
    await recordPass(slots);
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
    const frames = await passFrames();
    const late = Object.fromEntries(Object.entries(frames).map(([id, list]) => [id, list.filter((f) => f.shown >= kicked + 1300)]));
    const judged = judgePass(slots, late);
    const { counts } = judged;
    expect(counts.every((n) => n >= 5), `frames shown per slot late in the pass: ${counts}`);
    expectTogether(judged);
  });

  await check("a slot whose player starts a second late holds the stage's clock and plays from its start", async () => {
    await page.click('[data-collage-slot-id="left"]', { position: { x: 10, y: 10 } });
    const seconds = Number(await duration.inputValue()) / 1000;
    await recordPass(slots);
    // The middle slot's player starts playing only a second after it is asked, as the desktop
    // web view's may; meanwhile the playhead and that video are sampled on every frame.
    await page.evaluate(() => {
      const video = document.querySelector('[data-collage-slot-id="center"] .motion-preview-video');
      video.play = function () {
        return new Promise((resolve, reject) => setTimeout(() => HTMLMediaElement.prototype.play.call(this).then(resolve, reject), 1000));
      };
      const stage = document.querySelector(".preview-stage");
      const late = { start: video.currentTime, samples: [] };
      window.__late = late;
      const sample = () => {
        late.samples.push({ playhead: Number(stage.dataset.playhead), playback: stage.dataset.playback, time: video.currentTime, paused: video.paused });
        if (window.__late === late) requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
    });
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press("Space");
    await waitFor(async () => (await playback()) === "playing", "playing after Space");
    await waitFor(async () => (await playback()) === "cover", "the cover after the pass");
    const { start, samples } = await page.evaluate(() => {
      const late = window.__late;
      window.__late = undefined;
      delete document.querySelector('[data-collage-slot-id="center"] .motion-preview-video').play;
      return late;
    });
    // While the slot had not started, the playhead stood within two frames of the start.
    const waiting = samples.filter((s) => s.playback === "playing" && s.paused && s.time <= start + 0.001);
    expect(waiting.length >= 20, `frames seen while the slot waited: ${waiting.length}`);
    const furthest = Math.max(...waiting.map((s) => s.playhead * seconds));
    expect(furthest <= 2 / 30, `the playhead ran to ${furthest.toFixed(3)} s while the slot waited`);
    // It was not jumped past: it plays from its start, and the slots then play together. (Its
    // first frames lie under the key frames, which give way once every slot's picture moves.)
    const played = samples.find((s) => s.playback === "playing" && !s.paused);
    expect(played && played.time <= start + 2 / 30 + 0.005, `the slot started playing at ${played?.time} (its start ${start})`);
    const frames = await passFrames();
    const moved = frames.center.find((f) => f.media > start + 0.1)?.shown ?? Infinity;
    const together = Object.fromEntries(Object.entries(frames).map(([id, list]) => [id, list.filter((f) => f.shown >= moved)]));
    const judged = judgePass(slots, together);
    expect(judged.counts.every((n) => n >= 10), `frames shown per slot once it moved: ${judged.counts}`);
    expectTogether(judged);
  });

  // A movie whose bytes are held back until the test lets them come, as a busy machine's web view
  // takes a second or more to load a clip; its card is in the library.
  const lateMovie = async (name) => {
    const file = path.join(media, name);
    await makeMovie(file, 5, 640, 360);
    const letItCome = serveLate(file, 4_000_000);
    dialogAnswers.push([file]);
    await page.click(".import-files");
    await waitFor(async () => (await clipNames()).includes(name), `the card of ${name}`);
    return letItCome;
  };
  // On every animation frame while the middle cell holds `name`'s videos: whether it shows a
  // stand-in (the card's look or picture) or a video that has presented a frame (the key
  // frame's, or the motion's once the pass's pictures are in view), whether the stage plays
  // and whether that slot's motion video has its data.
  const watchMiddleCell = (name) =>
    page.evaluate((name) => {
      const looks = (window.__cellLooks = []);
      const stage = document.querySelector(".preview-stage");
      const watched = new WeakSet();
      const presented = new WeakSet();
      const watch = (video) => {
        if (watched.has(video)) return;
        watched.add(video);
        video.requestVideoFrameCallback(() => presented.add(video));
      };
      const sample = () => {
        const cell = document.querySelector('[data-collage-slot-id="center"]');
        const motion = cell.querySelector(".motion-preview-video");
        const cover = cell.querySelector(".cover-frame-video");
        if (cover?.src.endsWith(`/${name}`)) {
          watch(motion);
          watch(cover);
          const moving = stage.classList.contains("motion-shown");
          // The stand-in as drawn: hidden while the pass's pictures move, and not fading in.
          const blank = cell.querySelector(".slot-placeholder-blank");
          looks.push({
            playing: stage.dataset.playback === "playing",
            standIn: !!blank && Number(getComputedStyle(blank).opacity) > 0.9,
            picture: presented.has(moving ? motion : cover),
            ready: motion.readyState >= 2,
          });
        }
        if (window.__cellLooks === looks) requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
    }, name);
  const cellLooks = () =>
    page.evaluate(() => {
      const looks = window.__cellLooks;
      window.__cellLooks = undefined;
      return looks;
    });
  const expectAlwaysShown = (looks) => {
    const nothing = looks.findIndex((l) => !l.standIn && !l.picture);
    expect(nothing < 0, `the middle cell showed nothing (frame ${nothing} of ${looks.length}): ${JSON.stringify(looks.slice(Math.max(0, nothing - 2), nothing + 2))}`);
  };

  for (const [name, during] of [["d.mp4", "rests"], ["e.mp4", "plays"]]) {
    await check(`a clip dropped onto a slot while the stage ${during}, its movie late: the cell always shows something, the replay waits until it can play, and the slots play together`, async () => {
      const letItCome = await lateMovie(name);
      if (during === "plays") {
        await page.evaluate(() => document.activeElement?.blur());
        await page.keyboard.press("Space");
        await waitFor(async () => (await playback()) === "playing", "playing after Space");
      }
      await watchMiddleCell(name);
      await dragCardToSlot(name, "center");
      await recordPass(slots);
      await page.waitForTimeout(800);
      letItCome();
      await waitFor(async () => (await playback()) === "playing", "the replay");
      await waitFor(async () => (await playback()) === "cover", "the cover after the replay");
      const looks = await cellLooks();
      expectAlwaysShown(looks);
      // Judged where the replay begins: at its end a video stopped short of its window's last
      // frame is sought on to it, and a seeking video has no current data for a moment.
      const early = looks.findIndex((l, i) => l.playing && !looks[i - 1]?.playing && !l.ready);
      expect(early < 0, `the replay began before the new clip had its data (frame ${early} of ${looks.length}): ${JSON.stringify(looks.slice(Math.max(0, early - 2), early + 2))}`);
      const judged = judgePass(slots, await passFrames());
      expect(judged.counts.every((n) => n >= 10), `frames shown per slot: ${judged.counts}`);
      expectTogether(judged);
    });
  }

  await check("Space pressed before a new clip's movie has come: the pass waits for it, and the slots play together", async () => {
    const letItCome = await lateMovie("f.mp4");
    await watchMiddleCell("f.mp4");
    await dragCardToSlot("f.mp4", "center");
    await recordPass(slots);
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press("Space");
    await waitFor(async () => (await playback()) === "playing", "playing after Space");
    await page.waitForTimeout(600);
    letItCome();
    await waitFor(async () => (await playback()) === "cover", "the cover after the pass");
    expectAlwaysShown(await cellLooks());
    const judged = judgePass(slots, await passFrames());
    expect(judged.counts.every((n) => n >= 10), `frames shown per slot: ${judged.counts}`);
    expectTogether(judged);
  });

  await check("clips shorter than the duration hold their last frames while the playhead runs on, then rest on the key frame", async () => {
    await setDuration(15000);
    await recordPass(slots);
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
    const { backwards } = judgePass(slots, await passFrames());
    expect(backwards.length === 0, `frames went back: ${backwards.slice(0, 5).join(", ")}`);
    // Every slot shows its key frame (1.5 s) on its cover-frame video, drawn over the motion
    // video, which waits on its start for the next pass; both still there a moment later.
    const rest = () =>
      page.$$eval(".collage-slot", (cells) =>
        cells
          .filter((c) => c.querySelector("video"))
          .map((c) => {
            const at = (v) => (v.seeking ? "seeking" : v.currentTime.toFixed(3));
            const cover = c.querySelector(".cover-frame-video");
            return `${at(cover)} over ${at(c.querySelector(".motion-preview-video"))}, opacity ${getComputedStyle(cover).opacity}`;
          }),
      );
    const resting = (shown) => shown.length === 3 && shown.every((t) => t === "1.500 over 0.000, opacity 1");
    await waitFor(async () => resting(await rest()), `the key frames (${await rest()})`);
    await page.waitForTimeout(2000);
    expect(resting(await rest()), `after a moment: ${await rest()}`);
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
