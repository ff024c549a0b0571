// Browser mode: the page opened without the desktop shell. Chosen files are read in the page (a
// too-short one refused by name, a picture named like a video taken as its cover), what needs
// the desktop application says so, a picture dropped on a filled cell becomes its cover, and
// nothing reaches local storage but the guide flag.
//
// Usage: node tests/browser/browser-mode-test.mjs (environment: see page-host.mjs)

import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";

import { check, expect, waitFor } from "./checks.mjs";
import { scratch, page, splash, guide, run, makeMovie, clipNames, noticeText, waitForNotice, dragCardToSlot, runPage, showsThrough } from "./page-host.mjs";

/** A small still picture of one colour, made by the ffmpeg program. */
async function makePicture(file, colour) {
  await run("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", `color=c=${colour}:size=64x48`, "-frames:v", "1", file]);
}

/** Drops `file` on the element at `selector` as an HTML drag of a file from outside the page. */
async function dropFile(selector, file, type) {
  const dataTransfer = await page.evaluateHandle(
    ({ name, bytes, type }) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))], name, { type }));
      return transfer;
    },
    { name: path.basename(file), bytes: readFileSync(file).toString("base64"), type },
  );
  await page.dispatchEvent(selector, "dragover", { dataTransfer });
  await page.dispatchEvent(selector, "drop", { dataTransfer });
}

async function browserModeScenario() {
  const media = path.join(scratch, "media");
  mkdirSync(media, { recursive: true });
  await Promise.all([
    makeMovie(path.join(media, "wide.mp4"), 3, 640, 360),
    makeMovie(path.join(media, "short.mp4"), 1, 320, 240),
    makePicture(path.join(media, "WIDE.jpg"), "blue"),
    makePicture(path.join(media, "other.png"), "red"),
  ]);
  const full = '[data-collage-slot-id="full"]';

  await page.waitForSelector(splash, { state: "detached" });
  await page.keyboard.press("Escape");
  await page.waitForSelector(guide, { state: "detached" });

  await check("the file chooser reads videos in the page: a too-short one is refused by name, a picture named like a video is its cover", async () => {
    const chooser = page.waitForEvent("filechooser");
    await page.click(".import-files");
    await (await chooser).setFiles([path.join(media, "short.mp4"), path.join(media, "wide.mp4"), path.join(media, "WIDE.jpg")]);
    await waitFor(async () => (await clipNames()).length === 1, "the card of wide.mp4");
    expect(JSON.stringify(await clipNames()) === JSON.stringify(["wide.mp4"]), `cards ${await clipNames()}`);
    await waitForNotice("short.mp4 只有 0:01.0，至少需要 0:02.5");
    await dragCardToSlot("wide.mp4", "full");
    await page.waitForSelector(`${full} .cover-frame-image`);
    expect((await page.getAttribute(`${full} .cover-frame-image`, "src")).startsWith("blob:"), "the cover is not the chosen picture");
    expect((await page.locator(`${full} .slot-cover-button.active`).count()) === 1, "the cell does not show it has a cover");
  });

  await check("what needs the desktop application says so", async () => {
    const cases = [
      { action: () => page.click('button:has-text("从照片添加")'), notice: "请在桌面应用中从照片库添加 Live Photo" },
      { action: () => page.click('button:has-text("导入文件夹")'), notice: "关联文件夹需要在桌面应用中使用" },
      {
        action: async () => {
          await page.click(".clip-card", { button: "right" });
          await page.click('.context-menu-item:has-text("在文件管理器中的位置")');
        },
        notice: "关联本地文件需要在桌面应用中使用",
      },
    ];
    for (const { action, notice } of cases) {
      if ((await page.locator('button[aria-label="关闭通知"]').count()) > 0) await page.click('button[aria-label="关闭通知"]');
      await waitFor(async () => (await noticeText()) === "", "no notice");
      await action();
      await waitForNotice(notice);
    }
    expect(await page.locator(".live-export-button").isDisabled(), "export enabled in browser mode");
  });

  await check("nothing of the cards shows through the library's menu", async () => {
    await page.click(".clip-card", { button: "right" });
    // Inside its rounded border.
    const through = await showsThrough(".library-context-menu", ".clip-card, .center-panel, .right-panel", 10);
    await page.keyboard.press("Escape");
    await page.waitForSelector(".library-context-menu", { state: "detached" });
    expect(!through, "the cards under the menu change what it shows");
  });

  await check("a picture dropped on a filled cell becomes its cover; on an empty cell it changes nothing", async () => {
    await page.click(`${full} .slot-cover-revert-button`);
    await page.waitForSelector(`${full} .cover-frame-image`, { state: "detached" });
    await dropFile(full, path.join(media, "other.png"), "image/png");
    await page.waitForSelector(`${full} .cover-frame-image`);
    const colour = await page.locator(`${full} .cover-frame-image`).evaluate(async (img) => {
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 1;
      canvas.getContext("2d").drawImage(img, 0, 0, 1, 1);
      return Array.from(canvas.getContext("2d").getImageData(0, 0, 1, 1).data.slice(0, 3));
    });
    expect(colour[0] > 200 && colour[1] < 60 && colour[2] < 60, `the cover's colour ${colour}`);

    await page.click('button:has-text("上下二拼")');
    await page.waitForSelector('[data-collage-slot-id="top"]');
    await dropFile('[data-collage-slot-id="top"]', path.join(media, "other.png"), "image/png");
    expect((await page.locator(".cover-frame-image").count()) === 0, "an empty cell took a cover");
    expect((await page.locator(".drop-target").count()) === 0, "the drop mark stayed");
  });

  await check("nothing but the guide flag reaches local storage", async () => {
    const keys = await page.evaluate(() => Object.keys(localStorage));
    expect(JSON.stringify(keys) === JSON.stringify(["tessel.onboarding.import-guide.v1"]), `stored ${keys}`);
  });
}

await runPage("browser-mode", browserModeScenario, { service: false, shell: false });
