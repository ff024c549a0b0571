// The stage with one real 16:9 movie: fullscreen, a card drag and its limits, the card's picture
// in a cell until its video shows the key frame, Space (also pressed twice before the picture moves), a hold
// that a window blur ends, the custom-ratio handles and reduced motion.
//
// Usage: node tests/browser/stage-test.mjs (environment: see page-host.mjs)

import { mkdirSync } from "node:fs";
import path from "node:path";

import { check, expect, waitFor } from "./checks.mjs";
import { artifacts, scratch, page, makeMovie, dragCardToSlot, startWithOneClip, bareStagePoint, runPage } from "./page-host.mjs";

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

  await check("Space twice before the picture moves keeps the key frame in view; once the picture moves, it gives way", async () => {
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
    await waitFor(async () => (await playback()) === "cover", "the cover after the second Space");
    const stopped = await looks();
    const uncovered = stopped.filter((l) => l.opacity < 1);
    expect(uncovered.length === 0, `the key frame gave way to a picture that had not moved: ${JSON.stringify(uncovered.slice(0, 3))}`);

    await page.evaluate((cell) => {
      delete document.querySelector(`${cell} .motion-preview-video`).play;
      window.__looks = [];
    }, slot);
    await page.keyboard.press("Space");
    await waitFor(async () => (await looks()).some((l) => l.playback === "playing" && l.opacity === 0), "the key frame giving way");
    await page.keyboard.press("Space");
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

await runPage("stage", stageScenario);
