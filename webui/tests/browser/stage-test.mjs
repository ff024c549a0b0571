// The stage with one real 16:9 movie: fullscreen, a card drag and its limits, the card's picture
// in a cell until its video shows the key frame, Space (also pressed twice before the picture moves), a hold
// that a window blur ends, the custom-ratio handles and reduced motion. Then a movie that loads
// late, dropped before its card has a picture, and a double-click on a card's × in a library
// of nine.
//
// Usage: node tests/browser/stage-test.mjs (environment: see page-host.mjs)

import { linkSync, mkdirSync } from "node:fs";
import path from "node:path";

import { check, expect, waitFor } from "./checks.mjs";
import { artifacts, scratch, page, makeMovie, dragCardToSlot, startWithOneClip, bareStagePoint, runPage, serveLate, dialogAnswers, clipNames } from "./page-host.mjs";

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
    // The ghost's hint shows whole, on one line.
    const hint = await page.evaluate(() => {
      const element = document.querySelector(".source-drag-ghost .ghost-text span");
      const range = document.createRange();
      range.selectNodeContents(element);
      return { text: element.textContent, lines: new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size, cut: element.scrollWidth > element.clientWidth };
    });
    expect(hint.text === "松开，放入此画面格" && hint.lines === 1 && !hint.cut, `the hint ${JSON.stringify(hint)}`);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".source-drag-ghost", { state: "detached" });
    await page.mouse.up();
    expect((await page.locator(".clip-card.dragging").count()) === 0, "the card still shows as dragged");
    expect((await page.textContent(".project-summary"))?.includes("画格 0/1"), `summary ${await page.textContent(".project-summary")}`);
  });

  await check("a clip dropped into a cell shows its card's picture there until the cell's video shows the key frame", async () => {
    const card = await page.locator(".clip-card .clip-thumb-image").first().getAttribute("src");
    // On every animation frame from the drop: the cell's stand-in picture and its cover-frame
    // video. (The movie may come at once: the browser keeps what it loaded for the card.)
    await page.evaluate((cell) => {
      window.__cellLooks = [];
      window.__cellSampling = true;
      const sample = () => {
        const cover = document.querySelector(`${cell} .cover-frame-video`);
        const picture = document.querySelector(`${cell} img.slot-placeholder`);
        if (cover) {
          window.__cellLooks.push({
            picture: picture?.getAttribute("src") ?? null,
            opacity: picture ? getComputedStyle(picture).opacity : null,
            ready: cover.readyState >= 2 && !cover.seeking,
            time: cover.currentTime,
          });
        }
        if (window.__cellSampling) requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
    }, slot);
    await dragCardToSlot("wide.mp4", "full");
    await waitFor(async () => (await page.locator(`${slot} img.slot-placeholder`).count()) === 0, "the card's picture to give way");
    const looks = await page.evaluate(() => {
      window.__cellSampling = false;
      return window.__cellLooks;
    });
    expect(looks[0]?.picture === card && looks[0].opacity === "1", `the cell's first look: ${JSON.stringify(looks[0])?.slice(0, 200)}`);
    const early = looks.find((l) => l.picture === null && !(l.ready && Math.abs(l.time - 1.5) < 0.01));
    expect(!early, `the card's picture went before the key frame was there: ${JSON.stringify(early)}`);
  });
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

  await check("Space twice before the picture moves keeps the pass, the key frame in view; once the picture moves, it gives way, and Space stops it", async () => {
    await page.evaluate(() => document.activeElement?.blur());
    await waitFor(async () => (await playback()) === "cover", "the cover");
    // The cover-frame video's look and the motion video's time on every animation frame; the
    // motion video's player starts only when the check lets it (the desktop web view's starts
    // a while after it is asked).
    await page.evaluate((cell) => {
      const stage = document.querySelector(".preview-stage");
      const motion = document.querySelector(`${cell} .motion-preview-video`);
      const cover = document.querySelector(`${cell} .cover-frame-video`);
      window.__looks = [];
      window.__sampling = true;
      const sample = () => {
        window.__looks.push({ playback: stage.dataset.playback, opacity: Number(getComputedStyle(cover).opacity), time: motion.currentTime });
        if (window.__sampling) requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
      motion.play = () => new Promise(() => {});
    }, slot);
    const looks = () => page.evaluate(() => window.__looks);
    await page.keyboard.press("Space");
    await waitFor(async () => (await looks()).filter((l) => l.playback === "playing").length >= 10, "ten frames of the pass");
    await page.keyboard.press("Space");
    await page.waitForTimeout(500);
    const waiting = await looks();
    expect(waiting.at(-1).playback === "playing", `the pass after the second Space: ${waiting.at(-1).playback}`);
    const uncovered = waiting.filter((l) => l.opacity < 1);
    expect(uncovered.length === 0, `the key frame gave way to a picture that had not moved: ${JSON.stringify(uncovered.slice(0, 3))}`);

    // The player starts: the pass asks it again, its picture moves and the key frame gives way.
    await page.evaluate((cell) => delete document.querySelector(`${cell} .motion-preview-video`).play, slot);
    await waitFor(async () => (await looks()).some((l) => l.playback === "playing" && l.opacity === 0), "the key frame giving way");
    await page.keyboard.press("Space");
    await waitFor(async () => (await playback()) !== "playing", "the pass stopped by Space");
    await waitFor(async () => (await playback()) === "cover", "the cover after the pass");
    await page.evaluate(() => (window.__sampling = false));
    const first = (await looks()).find((l) => l.opacity < 1);
    expect(first.time > 0, `the key frame gave way while the picture stood on its start: ${JSON.stringify(first)}`);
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
      // The hold itself, not a replay of the ratio change still playing: a release before the
      // hold starts is a tap, which goes back to the cover without settling.
      await waitFor(async () => (await playback()) === "playing" && (await stage.evaluate((s) => s.classList.contains("is-holding-preview"))), "playing while held");
      await recordPlayback();
      await page.mouse.up();
      await waitFor(async () => (await playback()) === "cover", "the cover after release");
      return page.evaluate(() => window.__playback);
    };
    // At rest: the ratio's change replays once its videos have shown they keep pace, and while
    // a pass's pictures move the key frames have no fade.
    await waitFor(async () => (await playback()) === "cover" && (await fades()).every((d) => d === "0.38s"), "the stage at rest, its fades of 0.38 s");
    const withMotion = await releaseStates();
    expect(JSON.stringify(withMotion) === JSON.stringify(["playing", "settling", "cover"]), `states after release with motion: ${withMotion}`);

    await page.emulateMedia({ reducedMotion: "reduce" });
    expect((await fades()).every((d) => d === "1e-05s"), `fades with reduced motion: ${await fades()}`);
    const reduced = await releaseStates();
    expect(reduced.at(-1) === "cover", `states after release with reduced motion: ${reduced}`);
    await page.emulateMedia({ reducedMotion: "no-preference" });
  });

  await check("a clip dropped before its card has a picture shows the card's blank look, then the card's picture as soon as the card has it, until the key frame; never black", async () => {
    const late = path.join(media, "late.mp4");
    await makeMovie(late, 4, 640, 360);
    // Nothing of it comes until the test lets it; then about 0.4 s of movie a second, so the
    // card's picture (0.35 s in) comes well before the cell's key frame (1.5 s in).
    const letItCome = serveLate(late, 100_000);
    dialogAnswers.push([late]);
    await page.click(".import-files");
    await waitFor(async () => (await clipNames()).includes("late.mp4"), "the card of late.mp4");
    // On every animation frame once the cell has the late movie's videos: the card's picture,
    // the cell's stand-in (the card's blank look, the card's picture) and its cover-frame video.
    await page.evaluate((cell) => {
      window.__lateLooks = [];
      window.__lateSampling = true;
      const sample = () => {
        const cover = document.querySelector(`${cell} .cover-frame-video`);
        if (cover?.src.endsWith("/late.mp4")) {
          const card = [...document.querySelectorAll(".clip-card")].find((c) => c.getAttribute("aria-label")?.startsWith("late.mp4，"));
          const blank = document.querySelector(`${cell} .slot-placeholder-blank`);
          const picture = document.querySelector(`${cell} img.slot-placeholder`);
          window.__lateLooks.push({
            card: card?.querySelector(".clip-thumb-image")?.getAttribute("src") ?? null,
            blank: blank?.querySelector(".clip-thumb-placeholder") ? getComputedStyle(blank).opacity : null,
            picture: picture?.getAttribute("src") ?? null,
            moving: document.querySelector(".preview-stage").classList.contains("motion-shown"),
            ready: cover.readyState >= 2 && !cover.seeking,
            time: cover.currentTime,
          });
        }
        if (window.__lateSampling) requestAnimationFrame(sample);
      };
      requestAnimationFrame(sample);
    }, slot);
    await dragCardToSlot("late.mp4", "full");
    await page.waitForTimeout(600);
    letItCome();
    await waitFor(async () => (await page.locator(`${slot} .slot-placeholder-blank`).count()) === 0, "the stand-in to give way");
    const keyFrame = await page.locator(`${slot} .cover-frame-video`).evaluate((v) => v.currentTime);
    const looks = await page.evaluate(() => {
      window.__lateSampling = false;
      return window.__lateLooks;
    });
    const shown = (l) => l.blank !== null || l.picture !== null;
    expect(looks[0]?.card === null && looks[0].blank === "1" && looks[0].picture === null, `the cell's first look: ${JSON.stringify(looks[0])?.slice(0, 200)}`);
    const black = looks.find((l) => !shown(l) && !l.moving && !(l.ready && Math.abs(l.time - keyFrame) < 0.01));
    expect(!black, `the cell stood without its key frame or a stand-in: ${JSON.stringify(black)?.slice(0, 200)}`);
    // Once the card has its picture, the cell shows it too, at the latest on the next frame.
    const late1 = looks.findIndex((l, i) => i > 0 && looks[i - 1].card !== null && shown(l) && l.picture !== looks[i - 1].card);
    expect(late1 < 0, `the card had its picture and the cell did not: ${JSON.stringify(looks.slice(late1 - 1, late1 + 1)).slice(0, 300)}`);
    const withPicture = looks.filter((l) => l.picture !== null && l.picture === l.card).length;
    expect(withPicture > 0, `the card's picture never showed in the cell (${looks.length} frames, the card's picture in ${looks.filter((l) => l.card).length})`);
  });

  await check("a double-click on a card's × removes that clip alone: its second click, on the next card's ×, keeps that clip and the slot holding it; Enter and Space on a × remove", async () => {
    const copies = Array.from({ length: 7 }, (_, i) => path.join(media, `copy ${i + 1}.mp4`));
    for (const copy of copies) linkSync(path.join(media, "wide.mp4"), copy);
    dialogAnswers.push(copies);
    await page.click(".import-files");
    await waitFor(async () => (await clipNames()).length === 9, "nine cards");
    const names = await clipNames();
    expect(names.indexOf("copy 4.mp4") === names.indexOf("copy 5.mp4") + 1, `the cards' order ${names}`);
    // copy 4.mp4, the card under copy 5.mp4, in the cell with its own zoom, start and key frame.
    await dragCardToSlot("copy 4.mp4", "full");
    await page.click(slot);
    await page.click('button[aria-label="放大画面"]');
    await page.waitForSelector('.film-keyframe-control[data-phase="ready"]');
    await page.getByRole("slider", { name: "片段起点" }).focus();
    for (let i = 0; i < 3; i += 1) await page.keyboard.press("ArrowRight");
    await page.getByRole("slider", { name: "Live Photo 关键帧" }).focus();
    await page.keyboard.press("ArrowLeft");
    const look = () =>
      page.evaluate((cell) => ({
        cell: document.querySelector(cell).getAttribute("aria-label"),
        zoom: document.querySelector(".zoom-value")?.textContent ?? null,
        start: document.querySelector(".timeline-trim-handle.leading")?.getAttribute("aria-valuenow") ?? null,
        keyFrame: document.querySelector('[role="slider"][aria-label="Live Photo 关键帧"]')?.getAttribute("aria-valuenow") ?? null,
      }), slot);
    let before;
    await waitFor(async () => {
      before = await look();
      return before.zoom === "110%" && before.start === "300";
    }, "zoomed to 110 % and started at 0.3 s");
    expect(before.cell === "主画面，已放入 copy 4.mp4", `the cell before ${JSON.stringify(before)}`);

    await page.evaluate(() => {
      window.__removeClicks = [];
      document.addEventListener("click", (e) => {
        const remove = e.target.closest?.(".clip-remove");
        if (remove) window.__removeClicks.push([remove.getAttribute("aria-label"), e.detail]);
      }, true);
    });
    await page.locator('button[aria-label="移除 copy 5.mp4"]').dblclick();
    await page.waitForTimeout(300);
    const clicks = await page.evaluate(() => window.__removeClicks);
    expect(JSON.stringify(clicks) === JSON.stringify([["移除 copy 5.mp4", 1], ["移除 copy 4.mp4", 2]]), `the double-click's clicks ${JSON.stringify(clicks)}`);
    const after = await clipNames();
    expect(after.length === 8 && after.includes("copy 4.mp4") && !after.includes("copy 5.mp4"), `the cards after the double-click: ${after}`);
    const kept = await look();
    expect(JSON.stringify(kept) === JSON.stringify(before), `the cell of copy 4.mp4 before ${JSON.stringify(before)}, after ${JSON.stringify(kept)}`);

    // Enter and Space on a focused × are clicks of detail 0: each removes its clip.
    await page.focus('button[aria-label="移除 copy 7.mp4"]');
    await page.keyboard.press("Enter");
    await waitFor(async () => (await clipNames()).length === 7 && !(await clipNames()).includes("copy 7.mp4"), "copy 7.mp4 removed by Enter");
    await page.focus('button[aria-label="移除 copy 6.mp4"]');
    await page.keyboard.press("Space");
    await waitFor(async () => (await clipNames()).length === 6 && !(await clipNames()).includes("copy 6.mp4"), "copy 6.mp4 removed by Space");
  });
}

await runPage("stage", stageScenario);
