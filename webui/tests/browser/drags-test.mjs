// The editor's drags: a card let go over the stage leaves the keyboard with the stage; then,
// with the page's processor slowed down six times, one real movie in three slots: each
// timeline handle, the clip window, the key-frame loupe and a crop end on the value under the
// pointer where it was let go, and still read it a moment later; a duration drag that leaves
// every key frame where it was seeks none of the stage's videos.
//
// Usage: node tests/browser/drags-test.mjs (environment: see page-host.mjs)

import { mkdirSync } from "node:fs";
import path from "node:path";

import { check, expect, waitFor } from "./checks.mjs";
import { scratch, page, makeMovie, dragCardToSlot, startWithOneClip, bareStagePoint, runPage } from "./page-host.mjs";

const sourceMs = 5000;

async function dragsScenario() {
  const media = path.join(scratch, "media");
  mkdirSync(media, { recursive: true });
  await makeMovie(path.join(media, "a.mp4"), sourceMs / 1000, 1280, 720);
  await startWithOneClip(path.join(media, "a.mp4"));
  await page.click('.template-card[aria-label^="垂直三拼"]');
  for (const id of ["left", "center", "right"]) await dragCardToSlot("a.mp4", id);

  const stage = page.locator(".preview-stage");
  const playback = () => stage.getAttribute("data-playback");
  // Every change of the collage plays it once by itself; each drag starts after that pass.
  const watchPlayback = () =>
    page.evaluate(() => {
      const stage = document.querySelector(".preview-stage");
      window.__played = false;
      window.__playbackObserver?.disconnect();
      window.__playbackObserver = new MutationObserver(() => {
        if (stage.getAttribute("data-playback") === "playing") window.__played = true;
      });
      window.__playbackObserver.observe(stage, { attributes: true, attributeFilter: ["data-playback"] });
    });
  const afterReplay = async () => {
    await waitFor(async () => (await page.evaluate(() => window.__played)) && (await playback()) === "cover", "the automatic replay and its end");
    await watchPlayback();
  };
  await watchPlayback();

  await page.click('[data-collage-slot-id="left"]', { position: { x: 10, y: 10 } });
  await afterReplay();
  await page.waitForSelector('.film-keyframe-control[data-phase="ready"]');

  const valueOf = (selector) => page.$eval(selector, (el) => Number(el.getAttribute("aria-valuenow")));
  const leading = '[role="slider"][aria-label="片段左侧手柄"]';
  const trailing = '[role="slider"][aria-label="片段右侧手柄"]';
  const loupe = '[role="slider"][aria-label="Live Photo 关键帧"]';
  const centre = async (selector) => {
    const box = await page.locator(selector).boundingBox();
    return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
  };
  // During a timeline drag the strip maps the source's length onto the viewport's width.
  const pxPerMs = async () => (await page.locator(".timeline-viewport").boundingBox()).width / sourceMs;
  const drag = async (from, dx) => {
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + dx, from.y, { steps: 12 });
    await page.mouse.up();
  };
  // The value right after the release, and again two seconds later (within `slack`).
  const endsAt = async (read, expected, what, slack = 0) => {
    const atRelease = await read();
    expect(Math.abs(atRelease - expected) <= slack, `${what} at the release: ${atRelease}, the pointer stood at ${expected}`);
    await page.waitForTimeout(2000);
    const later = await read();
    expect(later === atRelease, `${what} two seconds after the release: ${later}`);
  };

  // Every seek of a stage video from now on, by the video's class.
  await page.evaluate(() => {
    window.__stageSeeks = 0;
    const own = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, "currentTime");
    Object.defineProperty(HTMLMediaElement.prototype, "currentTime", {
      configurable: true,
      get() {
        return own.get.call(this);
      },
      set(value) {
        if (this.closest?.(".collage-slot")) {
          window.__stageSeeks += 1;
        }
        own.set.call(this, value);
      },
    });
  });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 6 });

  await check("the trailing handle ends where it is let go, and the stage seeks nothing while the key frames stay", async () => {
    // Every stage video at rest first (a seek of a busy machine lands late): the cover-frame
    // videos on their key frames, the motion videos under them on their starts.
    const resting = () =>
      page.$$eval(".collage-slot video", (vs) =>
        vs.every((v) => !v.seeking && Math.abs(v.currentTime - (v.classList.contains("cover-frame-video") ? 1.5 : 0)) < 0.001),
      );
    await waitFor(resting, "the stage's videos at rest");
    const seeks = await page.evaluate(() => window.__stageSeeks);
    await drag(await centre(trailing), -900 * (await pxPerMs()));
    expect((await page.evaluate(() => window.__stageSeeks)) === seeks, `stage seeks during the drag: ${(await page.evaluate(() => window.__stageSeeks)) - seeks}`);
    await endsAt(() => valueOf(trailing), 2100, "the end");
  });
  await afterReplay();

  await check("the leading handle ends where it is let go", async () => {
    await drag(await centre(leading), 700 * (await pxPerMs()));
    await endsAt(() => valueOf(leading), 700, "the start");
    expect((await valueOf(trailing)) === 2100, `the end moved: ${await valueOf(trailing)}`);
  });
  await afterReplay();

  await check("the clip window ends where it is let go", async () => {
    const window = await page.locator(".selection-window").boundingBox();
    await drag({ x: window.x + window.width / 2, y: window.y + window.height / 2 }, 1200 * (await pxPerMs()));
    await endsAt(() => valueOf(leading), 1900, "the start");
  });
  await afterReplay();

  await check("the key-frame loupe ends where it is let go", async () => {
    // The leading drag kept the key frame on its frame of the source: 1500 − 700 = 800 ms.
    expect((await valueOf(loupe)) === 800, `the key frame before: ${await valueOf(loupe)}`);
    const axis = (await page.locator(".film-keyframe-strip-viewport").boundingBox()).width - 23.5;
    await drag(await centre(loupe), (400 / 1400) * axis);
    await endsAt(() => valueOf(loupe), 1200, "the key frame");
  });
  await afterReplay();

  await check("a crop drag ends where it is let go", async () => {
    // A 16:9 picture in a tall third of the canvas overflows sideways and follows the pointer.
    const cell = '[data-collage-slot-id="right"]';
    const offset = () => page.$eval(`${cell} .motion-preview-video`, (v) => Math.round(v.getBoundingClientRect().left - v.parentElement.getBoundingClientRect().left));
    const before = await offset();
    await drag(await centre(cell), 40);
    await endsAt(offset, before + 40, "the picture's left edge", 1);
  });

  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 1 });
  await afterReplay();

  await check("a card let go over a cell, or over the stage beside the canvas, leaves the keyboard with the stage: Space plays", async () => {
    const stageFocused = () => page.evaluate(() => document.activeElement === document.querySelector(".preview-stage"));
    await dragCardToSlot("a.mp4", "center");
    expect(await stageFocused(), `the keyboard is with ${await page.evaluate(() => document.activeElement?.className)}`);
    await waitFor(async () => (await page.evaluate(() => window.__played)) && (await playback()) === "cover", "the replay's end");
    await page.keyboard.press("Space");
    await waitFor(async () => (await playback()) === "playing", "playing after Space");
    await waitFor(async () => (await playback()) === "cover", "the cover after the pass");
    // Beside the canvas: nothing is placed, and the keyboard goes to the stage all the same.
    const card = await page.locator(".clip-card").first().boundingBox();
    const bare = await bareStagePoint();
    await page.mouse.move(card.x + 20, card.y + 20);
    await page.mouse.down();
    await page.mouse.move(card.x + 30, card.y + 30);
    await page.mouse.move(bare.x, bare.y, { steps: 6 });
    await page.mouse.up();
    expect(await stageFocused(), `the keyboard is with ${await page.evaluate(() => document.activeElement?.className)}`);
  });
}

await runPage("drags", dragsScenario);
