// The export with real movies made by the ffmpeg program: the timeline, the key-frame strip, the
// render and its cancel, the exported pair, and an HLG clip on the stage in its export colours.
//
// Usage: node tests/browser/export-test.mjs (environment: see page-host.mjs)

import { existsSync, mkdirSync, readFileSync } from "node:fs";
import path from "node:path";

import { check, expect, waitFor } from "./checks.mjs";
import { scratch, page, written, serviceLines, dialogAnswers, serviceHold, run, makeMovie, askService, clipNames, dragCardToSlot, probe, startWithOneClip, runPage } from "./page-host.mjs";

function renderRequests() {
  return written.filter((r) => r.action === "renderAndExport");
}

function answerTo(requestId) {
  for (const line of serviceLines) {
    const message = JSON.parse(line);
    if (message.requestId === requestId && message.type !== "progress") return message;
  }
  return undefined;
}

/** The focused element's name, "(body)" when the focus fell out of every control. */
function focusedName() {
  return page.evaluate(() => {
    const el = document.activeElement;
    return !el || el === document.body ? "(body)" : el.getAttribute("aria-label") || el.textContent.trim();
  });
}

/** The status dialog's first control has the focus: the running view's cancel, a result's close. */
async function focusOn(name) {
  await waitFor(async () => (await focusedName()) === name, `the focus on "${name}" (now "${await focusedName()}")`);
}

/** A click on the status card's text drops the focus to the body; Escape there still closes. */
async function escapeFromBody() {
  await page.locator(".export-card p").first().click();
  expect((await focusedName()) === "(body)", `a click on the card's text left the focus on "${await focusedName()}"`);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".export-card", { state: "detached" });
}

// The number of characters on each line of a text element's one text node, top to bottom.
async function lineLengths(selector) {
  return page.evaluate((sel) => {
    const text = document.querySelector(sel).firstChild;
    const lines = new Map();
    const range = document.createRange();
    for (let i = 0; i < text.length; i += 1) {
      range.setStart(text, i);
      range.setEnd(text, i + 1);
      const box = range.getClientRects()[0];
      if (box && box.width > 0) lines.set(Math.round(box.top), (lines.get(Math.round(box.top)) ?? 0) + 1);
    }
    return [...lines.entries()].sort((a, b) => a[0] - b[0]).map(([, count]) => count);
  }, selector);
}

// The success view's sentence, as each destination says it, breaks without leaving a word or two
// alone on its last line.
async function successSentenceChecks() {
  const sentence = ".export-card-success .export-success-heading + p";
  const shown = await page.textContent(sentence);
  for (const text of ["Live Photo 已保存到图片文件夹的 Tessel 文件夹，其他照片应用也能看到。", shown]) {
    await page.evaluate(([sel, t]) => (document.querySelector(sel).textContent = t), [sentence, text]);
    const lengths = await lineLengths(sentence);
    expect(lengths.length === 1 || lengths[lengths.length - 1] * 3 >= Math.max(...lengths), `"${text}" breaks into lines of ${lengths}`);
  }
}

async function exportScenario() {
  const media = path.join(scratch, "media");
  const outA = path.join(scratch, "out a");
  const outB = path.join(scratch, "out b");
  for (const dir of [media, outA, outB]) mkdirSync(dir, { recursive: true });
  // Large enough that a 15 s render is still running when the cancel reaches it.
  await makeMovie(path.join(media, "wide.mp4"), 6, 1920, 1080);

  await startWithOneClip(path.join(media, "wide.mp4"));
  await dragCardToSlot("wide.mp4", "full");

  // The key-frame control's film strip as drawn (not the lens's copy of it).
  const stripFrames = () => page.$$eval(".film-keyframe-strip-viewport .film-keyframe-frames img", (imgs) => imgs.map((img) => img.getAttribute("src")));
  let stripBefore = [];

  await check("the timeline sets the duration by preset, by handle keys and by dragging the window", async () => {
    await page.waitForSelector(".timeline-panel:not(.timeline-empty)");
    const select = page.getByRole("combobox", { name: "所有画格的 Live 时长" });
    await select.selectOption("2000");
    const trailing = page.getByRole("slider", { name: "片段右侧手柄" });
    await trailing.focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    await waitFor(async () => (await page.locator(".selection-label").textContent()).startsWith("2.2 秒"), "2.2 秒");
    await waitFor(async () => (await stripFrames()).length === 10, "the film strip at the start of the clip");
    stripBefore = await stripFrames();
    // From here on the strip is watched for cells without a picture: a new start keeps each
    // cell's frame until its new one is drawn.
    await page.evaluate(() => {
      const viewport = document.querySelector(".film-keyframe-strip-viewport");
      window.__stripBlank = 0;
      window.__stripWatch = new MutationObserver(() => {
        window.__stripBlank = Math.max(window.__stripBlank, viewport.querySelectorAll(".film-keyframe-incoming .film-keyframe-placeholder").length);
      });
      window.__stripWatch.observe(viewport, { childList: true, subtree: true });
    });
    const options = await select.locator("option").allTextContents();
    expect(options[0] === "2.2 秒" && options.length === 8, `options ${options}`);
    // Drag the window to the right by about a second of source.
    const box = await page.locator(".selection-window").boundingBox();
    const viewport = await page.locator(".timeline-viewport").boundingBox();
    const perMs = viewport.width / 6000;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width / 2 + 500 * perMs, box.y + box.height / 2, { steps: 4 });
    await page.mouse.move(box.x + box.width / 2 + 1000 * perMs, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    const range = await page.locator(".timeline-selected-range").textContent();
    const start = Number(/0:(\d\d\.\d)/.exec(range)[1]);
    expect(start >= 0.6 && start <= 1.4, `range after the drag ${range}`);
  });

  await check("the key frame by keys; the project key frame follows it", async () => {
    const loupe = page.getByRole("slider", { name: "Live Photo 关键帧" });
    await page.waitForSelector('.film-keyframe-control[data-phase="ready"]');
    await loupe.focus();
    await page.keyboard.press("End");
    await waitFor(async () => (await loupe.getAttribute("aria-valuenow")) === "2100", `key frame 2100 (now ${await loupe.getAttribute("aria-valuenow")})`);
    await page.keyboard.press("ArrowLeft");
    await waitFor(async () => (await loupe.getAttribute("aria-valuenow")) === "2000", "key frame 2000");
  });

  await check("the film strip follows the clip's new start without going blank; the lens holds the preview magnified at start + key frame", async () => {
    // The strip drawn before the window was dragged showed the clip from 0 s.
    await waitFor(async () => {
      const now = await stripFrames();
      return now.length === 10 && now[0] !== stripBefore[0] && now[9] !== stripBefore[9];
    }, "a strip sampled from the new start");
    const blank = await page.evaluate(() => {
      window.__stripWatch.disconnect();
      return window.__stripBlank;
    });
    expect(blank === 0, `${blank} cells of the strip went blank while the new start was drawn`);
    const range = await page.locator(".timeline-selected-range").textContent();
    const start = Number(/0:(\d\d\.\d)/.exec(range)[1]);
    const lens = page.locator(".film-keyframe-lens video");
    await waitFor(async () => (await lens.count()) === 1 && Math.abs((await lens.evaluate((v) => v.currentTime)) - (start + 2.0)) < 0.06, `the lens at ${start + 2.0} s`);
    const look = await lens.evaluate((v) => ({ muted: v.muted, transform: getComputedStyle(v).transform, lens: v.parentElement.getBoundingClientRect().width }));
    expect(look.muted && look.transform.startsWith("matrix(2.2, 0, 0, 2.2"), `lens video ${JSON.stringify(look)}`);
  });

  await check("the export dialog holds the focus: the rest of the page inert and hidden, Tab and Shift+Tab wrap, all restored on close", async () => {
    // Each child of the application root: whether it is inert and its aria-hidden.
    const rest = () =>
      page.evaluate(() =>
        [...document.querySelector(".app").children].filter((el) => !el.matches(".overlay")).map((el) => `${el.className}:${el.inert}:${el.getAttribute("aria-hidden")}`),
      );
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") || document.activeElement?.textContent?.trim() || "");
    const before = await rest();
    await page.focus(".live-export-button");
    await page.keyboard.press("Enter");
    const dialog = page.locator('.overlay[role="dialog"]');
    await dialog.waitFor();
    const controls = await dialog.evaluate((d) =>
      [...d.querySelectorAll('button:not([disabled]),[href],input:not([disabled]),select:not([disabled]),textarea:not([disabled]),[tabindex]:not([tabindex="-1"])')].map(
        (el) => el.getAttribute("aria-label") || el.textContent.trim(),
      ),
    );
    await waitFor(async () => (await focused()) === controls[0], `the focus on the first control "${controls[0]}"`);
    const hidden = await rest();
    expect(hidden.length > 0 && hidden.every((entry) => entry.endsWith(":true:true")), `the rest of the page ${hidden}`);
    await page.keyboard.press("Shift+Tab");
    expect((await focused()) === controls.at(-1), `Shift+Tab on the first went to "${await focused()}"`);
    await page.keyboard.press("Tab");
    expect((await focused()) === controls[0], `Tab on the last went to "${await focused()}"`);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    expect(JSON.stringify(await rest()) === JSON.stringify(before), `after closing ${await rest()} (before ${before})`);
    expect(await page.evaluate(() => document.activeElement?.classList.contains("live-export-button")), `the focus went to "${await focused()}"`);
  });

  let project;
  await check("export to a folder: progress, result view and a real pair on disk", async () => {
    await page.getByRole("button", { name: "生成 Live Photo" }).click();
    await page.getByRole("radio", { name: /文件夹/ }).click();
    dialogAnswers.push([outA]);
    // Held while rendering: the running view's cancel has the focus, and Escape does nothing.
    serviceHold.stage = "rendering";
    await page.getByRole("button", { name: "导出到文件夹" }).click();
    await page.getByRole("progressbar", { name: "合成视频" }).waitFor({ timeout: 60_000 });
    await focusOn("取消生成");
    await page.keyboard.press("Escape");
    expect((await page.locator(".export-card .processing-orbit").count()) === 1, "Escape closed the running view");
    serviceHold.release();
    await page.getByText("配对文件已保存").waitFor({ timeout: 120_000 });
    // The running view's cancel went with it; the result's first control took the focus.
    await focusOn("关闭");
    // Where the pair went: the folder's and the file's values start at one line.
    const valueStarts = await page.evaluate(() =>
      Array.from(document.querySelectorAll(".export-result-location dd"), (dd) => {
        const range = document.createRange();
        range.selectNodeContents(dd);
        return Math.round(range.getClientRects()[0].left);
      }),
    );
    expect(valueStarts.length === 2 && valueStarts[0] === valueStarts[1], `the values start at ${valueStarts}`);
    await successSentenceChecks();
    project = renderRequests()[0].payload.project;
    expect(project.canvas.durationMs === 2200 && project.canvas.fps === 30, `canvas ${JSON.stringify(project.canvas)}`);
    expect(project.coverTimeMs === 2000 && project.clips[0].coverTimeMs === 2000, `key frames ${project.coverTimeMs} ${project.clips[0].coverTimeMs}`);
    const files = (await import("node:fs")).readdirSync(outA);
    const photo = files.find((f) => /\.jpe?g$/i.test(f));
    const video = files.find((f) => /\.mov$/i.test(f));
    expect(files.length === 2 && photo && video, `files ${files}`);
    const info = await probe(path.join(outA, video));
    expect(info.width === project.canvas.width && info.height === project.canvas.height, `size ${info.width}x${info.height}`);
    expect(info.rate === "30/1", `rate ${info.rate}`);
    expect(Math.abs(info.duration - 2.2) < 0.1, `duration ${info.duration}`);
    const pairs = await askService("pairLivePhotos", { paths: [path.join(outA, photo), path.join(outA, video)] });
    const text = JSON.stringify(pairs);
    expect(text.includes(path.join(outA, photo)) && text.includes(path.join(outA, video)), `pairing ${text.slice(0, 400)}`);
    await page.getByRole("button", { name: "在文件管理器中显示" }).click();
    await waitFor(async () => written.some((r) => r.action === "revealInFinder"), "the reveal request");
    // A desktop without an application for folders (as here, unless the machine has one) is
    // told so in the dialog.
    const reveal = written.find((r) => r.action === "revealInFinder");
    await waitFor(async () => answerTo(reveal.requestId) !== undefined, "the reveal's answer");
    const revealed = answerTo(reveal.requestId);
    if (revealed.type === "error") {
      await page.getByRole("alert").filter({ hasText: revealed.error.message }).waitFor();
      const said = await page.getByRole("alert").textContent();
      expect(said === `无法在文件管理器中定位该文件 没有可以打开文件夹的应用，文件位于 ${outA}`, `the reveal's failure reads "${said}"`);
      // Under the buttons: the location's tooltips, shown under the pointer, never cover it.
      const line = await page.getByRole("alert").boundingBox();
      const buttons = await page.locator(".export-success-actions").boundingBox();
      expect(line.y >= buttons.y + buttons.height, `the failure line at ${line.y}, the buttons end at ${buttons.y + buttons.height}`);
    }
    // "继续编辑" closes the later exports; this one closes by Escape with the focus on the body.
    await escapeFromBody();
  });

  await check("a service failure of a photo-library save shows the failure view with the service's texts", async () => {
    // Here the photo library cannot be used (no worker, or no display to ask on): the failure
    // view shows the service's own message and recovery.
    await page.getByRole("button", { name: "生成 Live Photo" }).click();
    await page.getByRole("button", { name: "导出到“照片”" }).click();
    await page.locator(".export-card .result-icon.error").waitFor({ timeout: 120_000 });
    await focusOn("关闭");
    const save = written.filter((r) => r.action === "renderAndSave").at(-1);
    const answer = answerTo(save.requestId);
    expect(answer?.type === "error", `answer ${JSON.stringify(answer)}`);
    expect((await page.locator("#export-status-title").textContent()) === "导出失败", "heading");
    expect((await page.locator(".export-error-message").textContent()) === answer.error.message, "message");
    expect((await page.getByText(answer.error.recovery).count()) === 1, "recovery");
    // Which failure comes back depends on the machine (no worker beside this kestrel, or no
    // display for its prompt); only a permission failure offers saving to a folder instead.
    const offersFolder = answer.error.code.startsWith("PHOTO_PERMISSION_");
    expect((await page.getByRole("button", { name: "改存到文件夹" }).count()) === (offersFolder ? 1 : 0),
      `the folder switch for ${answer.error.code}`);
    await page.getByRole("button", { name: "返回编辑" }).click();
    await page.waitForSelector(".export-card", { state: "detached" });
  });

  await check("a failed save's view closes by Escape also once the focus fell to the body", async () => {
    await page.getByRole("button", { name: "生成 Live Photo" }).click();
    await page.getByRole("button", { name: "导出到“照片”" }).click();
    await page.locator(".export-card .result-icon.error").waitFor({ timeout: 120_000 });
    await focusOn("关闭");
    await escapeFromBody();
    expect(await page.evaluate(() => document.activeElement?.classList.contains("live-export-button")), `the focus went back to "${await focusedName()}"`);
  });

  await check("cancel while rendering closes at once; the service answers TASK_CANCELLED and leaves nothing", async () => {
    // The longest Live duration keeps the render busy long enough to be caught while it runs.
    await page.getByRole("combobox", { name: "所有画格的 Live 时长" }).selectOption("15000");
    serviceHold.stage = "rendering";
    await page.getByRole("button", { name: "生成 Live Photo" }).click();
    await page.getByRole("radio", { name: /文件夹/ }).click();
    dialogAnswers.push([outB]);
    await page.getByRole("button", { name: "导出到文件夹" }).click();
    await page.getByRole("progressbar", { name: "合成视频" }).waitFor({ timeout: 60_000 });
    // The longer duration set off a replay of 15 s; under the export it stops on the key frame
    // (the clip starts at 1.0 s, its key frame is 2.0 s later, shown by the cover-frame video
    // over the motion video waiting on the start) and stays there after the cancel.
    const rest = () =>
      page.evaluate(() => {
        const at = (selector) => document.querySelector(selector).currentTime.toFixed(2);
        return `${document.querySelector(".preview-stage").dataset.playback} ${at(".cover-frame-video")} over ${at(".motion-preview-video")}`;
      });
    expect((await rest()) === "cover 3.00 over 1.00", `the stage under the export: ${await rest()}`);
    await page.getByRole("button", { name: "取消生成" }).click();
    expect((await page.locator(".export-card").count()) === 0, "the status dialog stayed");
    expect((await rest()) === "cover 3.00 over 1.00", `the stage after the cancel: ${await rest()}`);
    const request = renderRequests().at(-1);
    await waitFor(async () => answerTo(request.requestId) !== undefined, "the cancelled render's answer");
    const answer = answerTo(request.requestId);
    const cancelled = written.filter((r) => r.action === "cancel").map((r) => [JSON.stringify(r.payload), JSON.stringify(answerTo(r.requestId))]);
    expect(JSON.stringify(answer).includes("TASK_CANCELLED"), `answer ${JSON.stringify(answer)}; project ${request.payload.project.id}; cancel requests ${cancelled}`);
    const { readdirSync } = await import("node:fs");
    expect(readdirSync(outB).length === 0, `target ${readdirSync(outB)}`);
    const work = path.join(scratch, "tmp", "Tessel", request.payload.project.id);
    expect(!existsSync(work), `working folder ${work} remains`);
  });

  await check("both 末帧补齐 bands start where the source ends: on the film inside its frame area, on the timeline after the thumbnails", async () => {
    // 15 s from about 1 s into a 6 s source: the source ends a third of the way in.
    await page.waitForSelector('.film-keyframe-control[data-phase="ready"]');
    const range = await page.locator(".timeline-selected-range").textContent();
    const start = Number(/0:(\d\d\.\d)/.exec(range)[1]) * 1000;
    const p = (6000 - start) / 15000;
    const film = await page.evaluate(() => {
      const track = document.querySelector(".film-keyframe-strip-viewport .film-keyframe-incoming .film-keyframe-track");
      const box = (el) => el.getBoundingClientRect();
      return { track: box(track), frames: box(track.querySelector(".film-keyframe-frames")), band: box(track.querySelector(".film-keyframe-padding")) };
    });
    // The frame area keeps 11 px on the left and 12.5 px on the right of the track.
    expect(Math.abs(film.frames.left - film.track.left - 11) <= 0.5 && Math.abs(film.track.right - film.frames.right - 12.5) <= 0.5, `frame area ${JSON.stringify(film)}`);
    expect(Math.abs(film.band.left - (film.frames.left + p * film.frames.width)) <= 1, `film band at ${film.band.left}, the source ends at ${film.frames.left + p * film.frames.width}`);
    expect(Math.abs(film.band.right - film.frames.right) <= 0.5, `film band ends at ${film.band.right}, the frame area at ${film.frames.right}`);
    const timeline = await page.evaluate(() => {
      const box = (el) => el.getBoundingClientRect();
      return { strip: box(document.querySelector(".filmstrip")), frames: box(document.querySelector(".filmstrip-frames")), band: box(document.querySelector(".timeline-padding")) };
    });
    // The strip spans max(source, start + D) = start + 15 s; the thumbnails the source's 6 s.
    const sourceEnd = timeline.strip.left + (6000 / (start + 15000)) * timeline.strip.width;
    expect(Math.abs(timeline.frames.right - sourceEnd) <= 1 && Math.abs(timeline.band.left - sourceEnd) <= 1, `timeline band ${JSON.stringify(timeline)}, source end ${sourceEnd}`);
    expect(Math.abs(timeline.band.right - timeline.strip.right) <= 0.5, `timeline band ends at ${timeline.band.right}, the strip at ${timeline.strip.right}`);
  });

  await timelineEdgeChecks();
  await hdrStageChecks(media, path.join(scratch, "out hdr"));
}

// Six horizontal colour bands (any crop of the width keeps them all), in standard range.
const bandColours = ["0xC83C3C", "0x3CB450", "0xDCC83C", "0x3C50C8", "0xB43CB4", "0x3CB4C8"];

/** The bands as an HLG BT.2020 movie, placed as HDR production places standard-range material. */
async function makeHlgMovie(file) {
  const sources = bandColours.map((c, i) => `color=c=${c}:s=640x80:r=30:d=3[b${i}]`).join(";");
  const inputs = bandColours.map((_, i) => `[b${i}]`).join("");
  await run("ffmpeg", [
    "-v", "error", "-y",
    "-filter_complex",
    `${sources};${inputs}vstack=inputs=${bandColours.length},format=gbrp,` +
      "zscale=tin=709:min=gbr:pin=709:rin=pc:npl=203:t=arib-std-b67:m=2020_ncl:p=2020:r=tv,format=yuv420p10le[v]",
    "-map", "[v]", "-t", "3",
    "-c:v", "libx265", "-x265-params", "log-level=error:crf=12:colorprim=bt2020:colormatrix=bt2020nc:transfer=arib-std-b67",
    "-tag:v", "hvc1", "-colorspace", "bt2020nc", "-color_primaries", "bt2020", "-color_trc", "arib-std-b67",
    file,
  ]);
}

/** Mean R, G, B of the middle fifth of each band, from RGB24 rows. */
function bandMeans(rgb, width, height) {
  return bandColours.map((_, band) => {
    const y0 = Math.round(((band + 0.3) / bandColours.length) * height);
    const y1 = Math.round(((band + 0.7) / bandColours.length) * height);
    const sum = [0, 0, 0];
    let n = 0;
    for (let y = y0; y < y1; y += 1) {
      for (let x = Math.round(width * 0.4); x < Math.round(width * 0.6); x += 1, n += 1) {
        for (let c = 0; c < 3; c += 1) sum[c] += rgb[(y * width + x) * 3 + c];
      }
    }
    return sum.map((v) => v / n);
  });
}

/** CIE L*a*b* of an 8-bit colour read with the sRGB curve, and the ΔE (CIE 1976) of two. */
function lab([r, g, b]) {
  const lin = (v) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
  const [R, G, B] = [lin(r), lin(g), lin(b)];
  const X = (0.4124 * R + 0.3576 * G + 0.1805 * B) / 0.95047;
  const Y = 0.2126 * R + 0.7152 * G + 0.0722 * B;
  const Z = (0.0193 * R + 0.1192 * G + 0.9505 * B) / 1.08883;
  const f = (t) => (t > 216 / 24389 ? Math.cbrt(t) : (24389 / 27 * t + 16) / 116);
  return [116 * f(Y) - 16, 500 * (f(X) - f(Y)), 200 * (f(Y) - f(Z))];
}
function meanDeltaE(a, b) {
  return a.reduce((sum, colour, i) => sum + Math.hypot(...lab(colour).map((v, k) => v - lab(b[i])[k])), 0) / a.length;
}

/** The first picture of a movie as RGB24 rows (BT.709 limited range, as our movies are coded). */
async function firstPictureOf(file, width, height, extra = []) {
  const raw = `${file}.rgb`;
  await run("ffmpeg", ["-v", "error", "-y", "-i", file, "-frames:v", "1", ...extra,
    "-vf", `scale=${width}:${height}:in_color_matrix=bt709:in_range=tv`, "-f", "rawvideo", "-pix_fmt", "rgb24", raw]);
  return readFileSync(raw);
}

// The web view does not tone-map: an HLG clip must reach the stage through its standard-range
// preview copy, in the colours the export gives it.
async function hdrStageChecks(media, out) {
  mkdirSync(out, { recursive: true });
  const movie = path.join(media, "hlg bands.mov");
  await makeHlgMovie(movie);
  await check("an HLG clip shows on the stage in the colours of its export", async () => {
    await page.getByRole("combobox", { name: "所有画格的 Live 时长" }).selectOption("2000");
    const before = (await clipNames()).length;
    dialogAnswers.push([movie]);
    await page.click(".import-files");
    await waitFor(async () => (await clipNames()).length === before + 1, "the HLG clip's card");
    await dragCardToSlot("hlg bands.mov", "full");
    const stageVideo = page.locator('[data-collage-slot-id="full"] .motion-preview-video');
    await waitFor(async () => (await stageVideo.evaluate((v) => v.readyState)) >= 2 && (await stageVideo.evaluate((v) => v.src)).endsWith(".mp4"),
      "the stage playing the preview copy");
    const stage = await stageVideo.evaluate((video) => {
      const canvas = document.createElement("canvas");
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const context = canvas.getContext("2d");
      context.drawImage(video, 0, 0);
      const rgba = context.getImageData(0, 0, canvas.width, canvas.height).data;
      const rgb = [];
      for (let i = 0; i < rgba.length; i += 4) rgb.push(rgba[i], rgba[i + 1], rgba[i + 2]);
      return { width: canvas.width, height: canvas.height, rgb };
    });
    const shown = bandMeans(stage.rgb, stage.width, stage.height);

    await page.getByRole("button", { name: "生成 Live Photo" }).click();
    await page.getByRole("radio", { name: /文件夹/ }).click();
    dialogAnswers.push([out]);
    await page.getByRole("button", { name: "导出到文件夹" }).click();
    await page.getByText("配对文件已保存").waitFor({ timeout: 120_000 });
    const { readdirSync } = await import("node:fs");
    const exportedMovie = path.join(out, readdirSync(out).find((f) => /\.mov$/i.test(f)));
    const info = await probe(exportedMovie);
    const exported = bandMeans(await firstPictureOf(exportedMovie, info.width, info.height), info.width, info.height);
    // What a web view that does not tone-map shows of the source: its HLG numbers as they are.
    const pale = bandMeans(await firstPictureOf(movie, 640, 480), 640, 480);
    const near = meanDeltaE(shown, exported);
    const far = meanDeltaE(pale, exported);
    console.log(`  HLG bands: stage against export ΔE76 mean ${near.toFixed(2)}; untone-mapped source ${far.toFixed(2)}`);
    expect(near < 4, `stage ${JSON.stringify(shown.map((c) => c.map(Math.round)))} against export ${JSON.stringify(exported.map((c) => c.map(Math.round)))}: ΔE ${near.toFixed(2)}`);
    expect(far > 3 * near + 3, `the pale source is no further off (${far.toFixed(2)}), so the check tells nothing`);
    await page.getByRole("button", { name: "继续编辑" }).click();
    await page.waitForSelector(".export-card", { state: "detached" });
  });
}

async function timelineEdgeChecks() {
  await check("Ctrl and the wheel zoom the timeline around the pointer; a drag at an edge scrolls it", async () => {
    await page.getByRole("combobox", { name: "所有画格的 Live 时长" }).selectOption("1000");
    const viewport = page.locator(".timeline-viewport");
    const box = await viewport.boundingBox();
    const zoomText = () => page.locator(".timeline-toolbar output").textContent();
    await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2);
    await page.mouse.wheel(0, -100);
    expect((await zoomText()) === "100%", `a plain wheel zoomed to ${await zoomText()}`);
    await page.keyboard.down("Control");
    for (let i = 0; i < 3; i += 1) await page.mouse.wheel(0, -100);
    await page.keyboard.up("Control");
    await waitFor(async () => (await zoomText()) === "127%", `zoom 127% (now ${await zoomText()})`);
    // The point under the pointer stayed put: three quarters of the way in at 100% is
    // 0.75 × width; at 127% that point lies at 0.9525 × width from the strip's start.
    const scroll = await viewport.evaluate((el) => el.scrollLeft);
    expect(Math.abs(scroll - box.width * (0.75 * 1.27 - 0.75)) <= 2, `scroll ${scroll} of ${box.width}`);

    // The selection held near the right edge: the strip scrolls and the start follows.
    await viewport.evaluate((el) => { el.scrollLeft = 0; });
    const leading = page.getByRole("slider", { name: "片段左侧手柄" });
    const startBefore = Number(await leading.getAttribute("aria-valuenow"));
    const selection = await page.locator(".selection-window").boundingBox();
    await page.mouse.move(selection.x + selection.width / 2, selection.y + selection.height / 2);
    await page.mouse.down();
    await page.mouse.move(selection.x + selection.width / 2 + 10, selection.y + selection.height / 2);
    const y = selection.y + selection.height / 2;
    await page.mouse.move(box.x + box.width - 4, y, { steps: 4 });
    const startAtEdge = Number(await leading.getAttribute("aria-valuenow"));
    await waitFor(async () => (await viewport.evaluate((el) => el.scrollLeft)) > 40, "the strip scrolling");
    await waitFor(async () => Number(await leading.getAttribute("aria-valuenow")) > startAtEdge, "the start following the scroll");
    await page.mouse.up();
    expect(Number(await leading.getAttribute("aria-valuenow")) > startBefore, "the start moved");
    // Held at the left edge, the move ends at the start of the source and the scrolling stops there.
    await page.mouse.move(selection.x + selection.width / 2, y);
    await page.mouse.down();
    await page.mouse.move(selection.x + selection.width / 2 - 10, y);
    await page.mouse.move(box.x + 2, y, { steps: 4 });
    await waitFor(async () => (await leading.getAttribute("aria-valuenow")) === "0", "the start back at 0");
    await page.mouse.up();
  });
}

await runPage("export", exportScenario);
