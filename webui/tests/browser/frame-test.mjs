// The frame of the page without the media service: the splash, the first-run guide, a refused
// service start, the stored library document, the title bar, the application menu and the
// feedback popover.
//
// Usage: node tests/browser/frame-test.mjs (environment: see page-host.mjs)

import path from "node:path";

import { check, expect, waitFor } from "./checks.mjs";
import { artifacts, page, recorded, splash, guide, storageValue, runPage, showsThrough } from "./page-host.mjs";

const startFailure = "原生媒体服务未能启动，请重新打开 App";

async function frameScenario() {
  await check("first start shows the splash, then the guide with the focus on 添加素材", async () => {
    await page.waitForSelector(splash, { state: "detached" });
    await page.waitForSelector(guide, { state: "visible" });
    const focused = await page.evaluate(() => document.activeElement?.textContent ?? "");
    expect(focused.includes("添加素材"), `focus is on "${focused}"`);
    const text = await page.textContent(guide);
    for (const expected of ["欢迎使用 Tessel", "导入素材，开始拼贴", "导入文件夹", "只引用原文件，不复制、不上传、不修改"]) {
      expect(text.includes(expected), `guide lacks ${expected}`);
    }
  });

  await check("a refused service start shows the start failure notice once", async () => {
    await page.waitForSelector(`.toast:has-text("${startFailure}")`);
    expect((await page.locator(".toast").count()) === 1, "more than one toast");
    expect(recorded.filter((c) => c.cmd === "spawn").length === 1, "spawned more than once");
    await page.screenshot({ path: path.join(artifacts, "frame-first-run.png"), animations: "disabled" });
  });

  await check("the library document is stored right after the first render", async () => {
    const stored = JSON.parse((await storageValue("tessel.project-media.v2")) ?? "null");
    expect(
      JSON.stringify(stored) ===
        JSON.stringify({ clips: [], projects: [{ id: "direct-imports", name: "已导入", kind: "direct", clipIds: [] }], activeProjectId: "direct-imports" }),
      `stored ${JSON.stringify(stored)}`,
    );
  });

  await check("Escape closes the guide for good", async () => {
    await page.keyboard.press("Escape");
    await page.waitForSelector(guide, { state: "detached" });
    expect((await storageValue("tessel.onboarding.import-guide.v1")) === "completed", "guide flag not stored");
  });

  await check("the title bar lays out its parts and keeps export disabled", async () => {
    const exportButton = page.locator(".live-export-button");
    expect(await exportButton.isDisabled(), "export enabled");
    expect((await exportButton.getAttribute("title")) === "请先填充所有画格", "export title");
    expect((await page.textContent(".right-panel"))?.includes("拼贴设置"), "settings heading");
    const bar = await page.locator(".titlebar").boundingBox();
    expect(bar && Math.round(bar.height) === 52, `title bar height ${bar?.height}`);
    const columns = await page.evaluate(() => getComputedStyle(document.querySelector(".workspace")).gridTemplateColumns);
    expect(columns.startsWith("252px") && columns.endsWith("300px"), `workspace columns ${columns}`);
    const font = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    expect(font.includes("Noto Sans CJK SC"), `font ${font}`);
  });

  await check("the noise covers the window in tiles on whole pixels, its texture continuing across them, at any window size", async () => {
    for (const [width, height] of [
      [1280, 820],
      [1366, 777],
      [1001, 703],
    ]) {
      await page.setViewportSize({ width, height });
      const tiles = await page.$$eval(".noise-tile", (list) =>
        list.map((tile) => {
          const box = tile.getBoundingClientRect();
          const style = getComputedStyle(tile);
          return { box: [box.left, box.top, box.width, box.height], at: style.backgroundPosition, opacity: style.opacity, zIndex: style.zIndex, pointer: style.pointerEvents };
        }),
      );
      const size = `${width} × ${height}`;
      expect(tiles.length > 0, `${size}: no tiles`);
      expect(
        tiles.every((t) => t.box.every(Number.isInteger)),
        `${size}: a tile off whole pixels: ${JSON.stringify(tiles.find((t) => !t.box.every(Number.isInteger)))}`,
      );
      // Inside the window and covering it once: their areas add up to the window's.
      const inside = tiles.every(({ box: [x, y, w, h] }) => x >= 0 && y >= 0 && x + w <= width && y + h <= height && w > 0 && h > 0);
      const area = tiles.reduce((sum, { box: [, , w, h] }) => sum + w * h, 0);
      const overlap = tiles.some((a, i) =>
        tiles.some((b, j) => j > i && a.box[0] < b.box[0] + b.box[2] && b.box[0] < a.box[0] + a.box[2] && a.box[1] < b.box[1] + b.box[3] && b.box[1] < a.box[1] + a.box[3]),
      );
      expect(inside && !overlap && area === width * height, `${size}: tiles ${inside ? "" : "outside the window, "}${overlap ? "overlapping, " : ""}covering ${area} px`);
      const astray = tiles.find((t) => t.at !== `${-t.box[0]}px ${-t.box[1]}px`);
      expect(!astray, `${size}: a tile's texture at ${astray?.at}, not where the window's would be, for ${JSON.stringify(astray?.box)}`);
      expect(
        tiles.every((t) => t.opacity === "0.015" && t.zIndex === "20" && t.pointer === "none"),
        `${size}: a tile's look ${JSON.stringify(tiles.find((t) => t.opacity !== "0.015" || t.zIndex !== "20" || t.pointer !== "none"))}`,
      );
    }
    await page.setViewportSize({ width: 1280, height: 820 });
  });

  await check("pressing the bar drags the window and a double-click maximises it", async () => {
    const bar = await page.locator(".titlebar").boundingBox();
    const x = bar.x + 300;
    const y = bar.y + bar.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
    await waitFor(() => recorded.some((c) => c.cmd === "window-start-drag"), "window-start-drag");
    await page.mouse.dblclick(x, y);
    await waitFor(() => recorded.some((c) => c.cmd === "window-toggle-maximize"), "window-toggle-maximize");
    const dragsBefore = recorded.filter((c) => c.cmd === "window-start-drag").length;
    await page.click(".live-export-button", { force: true });
    await page.click('button[aria-label="反馈与支持"]');
    expect(recorded.filter((c) => c.cmd === "window-start-drag").length === dragsBefore, "a button started a drag");
  });

  await check("the application menu opens and closes on Escape", async () => {
    await page.click(".brand-menu-button");
    const items = await page.locator('[role="menuitem"]').allTextContents();
    expect(JSON.stringify(items) === JSON.stringify(["关于 Tessel", "检查更新...v0.1.23", "反馈与支持", "GitHub 仓库"]), `items ${items}`);
    await page.screenshot({ path: path.join(artifacts, "frame-menu.png"), animations: "disabled" });
    await page.keyboard.press("Escape");
    await page.waitForSelector('[role="menu"]', { state: "detached" });
  });

  await check("nothing of the panes shows through the feedback popover", async () => {
    await page.click('button[aria-label="反馈与支持"]');
    // Inside its rounded border.
    const through = await showsThrough("#feedback-popover", ".right-panel, .center-panel, .left-panel", 16);
    await page.keyboard.press("Escape");
    await page.waitForSelector("#feedback-popover", { state: "detached" });
    expect(!through, "the panes under the popover change what it shows");
  });

  await check("after a reload the guide stays closed", async () => {
    await page.reload();
    await page.waitForSelector(splash, { state: "detached" });
    expect((await page.locator(guide).count()) === 0, "guide shown again");
  });
}

await runPage("frame", frameScenario, { service: false });
