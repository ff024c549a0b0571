// The editor with real movies made by the ffmpeg program and served as the shell's loopback file
// server would: the material library, the templates and the stage.
//
// Usage: node tests/browser/editor-test.mjs (environment: see page-host.mjs)

import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";

import { check, expect, waitFor } from "./checks.mjs";
import { artifacts, scratch, page, written, dialogAnswers, emit, splash, guide, storageValue, makeMovie, askService, clipNames, noticeText, waitForNotice, dragCardToSlot, bareStagePoint, runPage } from "./page-host.mjs";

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

  await check("files chosen in the dialog: videos and a Live Photo pair come in, a too-short clip and a fake movie are refused by name", async () => {
    writeFileSync(path.join(media, "fake-movie.mp4"), "not a movie");
    dialogAnswers.push([path.join(media, "wide.mp4"), path.join(media, "short.mp4"), path.join(media, "fake-movie.mp4"), exported.photoPath, exported.videoPath]);
    await page.click(".import-files");
    // The service refuses both with its own texts; the one that does not name its file is
    // named in the notice. The two are listed in the order they were refused.
    const short = "short.mp4 只有 1.0 秒，至少需要 2.5 秒";
    const fake = "fake-movie.mp4：暂不支持这个视频格式";
    await waitFor(async () => {
      const text = await noticeText();
      return text === `已添加 2 段视频；2 段未添加：${short}；${fake}` || text === `已添加 2 段视频；2 段未添加：${fake}；${short}`;
    }, "the notice naming both refused files");
    const names = await clipNames();
    expect(names.length === 2 && names.includes("wide.mp4") && names.includes(path.basename(exported.videoPath)), `cards ${names}`);
    expect((await page.locator(".clip-card .live-badge").count()) === 1, "one LIVE badge");
    expect(!written.some((r) => r.action === "inspect" && r.payload.path === exported.videoPath), "the paired movie was inspected");
    const pairing = written.find((r) => r.action === "pairLivePhotos");
    expect(pairing && pairing.payload.paths[0] === exported.photoPath, `pairing request ${JSON.stringify(pairing?.payload)}`);
    const label = await page.locator(".clip-card", { hasText: "wide.mp4" }).getAttribute("aria-label");
    expect(label === "wide.mp4，0:03.0", `card label ${label}`);
  });

  await check("every card draws its thumbnail from the served preview; a dragged card's ghost shows that picture", async () => {
    await waitFor(async () => (await page.locator(".clip-thumb-image").count()) === 2, "two thumbnails");
    const src = await page.locator(".clip-thumb-image").first().getAttribute("src");
    expect(src.startsWith("data:image/jpeg"), `thumbnail ${src.slice(0, 30)}`);
    const card = page.locator(".clip-card").first();
    const from = await card.boundingBox();
    await page.mouse.move(from.x + 20, from.y + 20);
    await page.mouse.down();
    await page.mouse.move(from.x + 80, from.y + 60, { steps: 4 });
    await page.waitForSelector(".source-drag-ghost");
    const ghost = await page.locator(".source-drag-ghost img.ghost-video").getAttribute("src");
    await page.keyboard.press("Escape");
    await page.mouse.up();
    await page.waitForSelector(".source-drag-ghost", { state: "detached" });
    expect(ghost === src, `the ghost shows ${String(ghost).slice(0, 40)}`);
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

  await check("the tab strip fades a tab either edge cuts, and never a tab wholly in view", async () => {
    const other = path.join(scratch, "other clips");
    mkdirSync(other, { recursive: true });
    await makeMovie(path.join(other, "o.mov"), 3, 320, 240);
    dialogAnswers.push([other]);
    await page.click('button:has-text("导入文件夹")');
    await page.waitForSelector('.media-project-tab.selected:has-text("other clips")');
    // The strip as drawn: its edges, the fades over its two ends, and each tab's extent.
    const look = () =>
      page.evaluate(() => {
        const strip = document.querySelector(".media-project-tabs");
        const box = strip.getBoundingClientRect();
        const style = getComputedStyle(strip);
        const mask = style.maskImage || style.webkitMaskImage || "none";
        // linear-gradient(90deg, clear, opaque START, opaque calc(100% - END) or 100%, clear)
        const stops = /^linear-gradient\(90deg, [^,]+\([^)]*\), rgb\(0, 0, 0\) ([\d.]+)px, rgb\(0, 0, 0\) (?:calc\(100% - ([\d.]+)px\)|100%), /.exec(mask);
        const [startFade, endFade] = mask === "none" ? [0, 0] : stops ? [Number(stops[1]), Number(stops[2] ?? 0)] : [NaN, NaN];
        const tabs = [...strip.querySelectorAll(".media-project-tab")].map((t) => [t.getBoundingClientRect().left, t.getBoundingClientRect().right]);
        return { left: box.left, right: box.right, startFade, endFade, tabs, mask };
      });
    // Every tab wholly in view lies between the fades; a tab an edge cuts is faded there, and
    // the fade lies on it alone.
    const fault = ({ left, right, startFade, endFade, tabs, mask }) => {
      if (!Number.isFinite(startFade) || !Number.isFinite(endFade)) return `an unreadable fade: ${mask}`;
      for (const [a, z] of tabs) {
        const inView = a >= left - 0.5 && z <= right + 0.5;
        if (inView && z > right - endFade + 0.5) return `a tab wholly in view (${a}..${z}) under the fade from ${right - endFade}`;
        if (inView && a < left + startFade - 0.5) return `a tab wholly in view (${a}..${z}) under the fade to ${left + startFade}`;
        if (a < right - 0.5 && z > right + 0.5 && (endFade <= 0 || right - endFade < a - 0.5)) return `the cut tab ${a}..${z} with the fade from ${right - endFade}`;
        if (a < left - 0.5 && z > left + 0.5 && (startFade <= 0 || left + startFade > z + 0.5)) return `the cut tab ${a}..${z} with the fade to ${left + startFade}`;
      }
      return null;
    };
    // Snapping off while the strip is placed, so it can stop inside a tab as a touchpad leaves it.
    const setStrip = (scroll, width) =>
      page.evaluate(([scroll, width]) => {
        const strip = document.querySelector(".media-project-tabs");
        strip.style.width = width === null ? "" : `${width}px`;
        strip.style.scrollSnapType = "none";
        strip.scrollLeft = scroll;
      }, [scroll, width]);
    await setStrip(0, null);
    await waitFor(async () => (await look()).tabs[0][0] === (await look()).left, "the strip at its start");
    const { tabs, left: start } = await look();
    // The strip as the pane gives it, at its start and its end; then ending just past the
    // second tab (the third wholly beyond it), on a sliver of the third, and well into it; and
    // narrow, scrolled to cut the first tab at its left edge.
    const layouts = [
      ["the start", 0, null],
      ["the end", 10_000, null],
      ["just past the second tab", 0, tabs[1][1] - start + 2],
      ["a sliver into the third tab", 0, tabs[2][0] - start + 8],
      ["well into the third tab", 0, tabs[2][0] - start + 60],
      ["halfway into the first tab", (tabs[0][1] - tabs[0][0]) / 2, tabs[1][1] - start - 20],
    ];
    try {
      for (const [where, scroll, width] of layouts) {
        await setStrip(scroll, width);
        let seen = null;
        await waitFor(async () => (seen = fault(await look())) === null, `the strip at ${where}`).catch((error) => {
          throw new Error(`${error.message}: ${seen}`);
        });
      }
      // As narrow as at the window's smallest size, an up-and-down wheel moves the strip to
      // the next tab (the one before it faded at the left edge) and back.
      await setStrip(0, 190);
      await page.evaluate(() => (document.querySelector(".media-project-tabs").style.scrollSnapType = ""));
      const box = await page.locator(".media-project-tabs").boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, 100);
      let seen = null;
      await waitFor(async () => {
        seen = await look();
        return seen.tabs[1][0] >= seen.left - 0.5 && seen.tabs[0][0] < seen.left - 0.5 && seen.startFade > 0 && fault(seen) === null;
      }, "the wheel to bring in the second tab").catch((error) => {
        throw new Error(`${error.message}: ${JSON.stringify(seen)}`);
      });
      await page.mouse.wheel(0, -100);
      await waitFor(async () => (await look()).tabs[0][0] === (await look()).left, "the wheel to take the strip back to its start");
    } finally {
      await setStrip(0, null);
      await page.evaluate(() => (document.querySelector(".media-project-tabs").style.scrollSnapType = ""));
      await page.click('button[aria-label="关闭项目 other clips"]');
      await page.waitForSelector('.media-project-tab:has-text("other clips")', { state: "detached" });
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
    const point = await bareStagePoint();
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

await runPage("editor", editorScenario);
