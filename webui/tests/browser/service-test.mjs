// The page with the real media service: its ping, the frame without a start failure, the
// service's standard error as console warnings, About and the feedback popover.
//
// Usage: node tests/browser/service-test.mjs (environment: see page-host.mjs)

import { readFileSync } from "node:fs";
import path from "node:path";

import { check, expect, waitFor } from "./checks.mjs";
import { artifacts, scratch, page, recorded, written, serviceLines, serviceErrors, clipboardFile, emitting, splash, guide, waitForNotice, consoleWarnings, runPage } from "./page-host.mjs";

async function serviceScenario() {
  await check("the page starts the real service and its ping is answered", async () => {
    await waitFor(() => written.some((r) => r.action === "ping"), "the ping request");
    const ping = written.find((r) => r.action === "ping");
    expect(JSON.stringify(ping.payload) === "{}", `ping payload ${JSON.stringify(ping.payload)}`);
    await waitFor(
      () => serviceLines.some((line) => {
        try {
          const m = JSON.parse(line);
          return m.requestId === ping.requestId && m.type === "result" && m.payload === "pong";
        } catch {
          return false;
        }
      }),
      "the pong result",
    );
    expect(recorded.filter((c) => c.cmd === "spawn").length === 1, "spawned more than once");
  });

  await check("the frame shows without a start failure", async () => {
    await page.waitForSelector(splash, { state: "detached" });
    await page.waitForSelector(guide, { state: "visible" });
    await emitting;
    expect((await page.locator(".toast").count()) === 0, "a notice is shown");
    await page.screenshot({ path: path.join(artifacts, "frame-service-first-run.png"), animations: "disabled" });
    await page.keyboard.press("Escape");
    await page.waitForSelector(guide, { state: "detached" });
    await page.screenshot({ path: path.join(artifacts, "frame-service.png"), animations: "disabled" });
  });

  await check("the service's standard error reaches the console as [Kestrel] warnings", async () => {
    await emitting;
    for (const line of serviceErrors) {
      await waitFor(() => consoleWarnings.includes(`[Kestrel] ${line}`), `the warning for "${line}"`);
    }
  });

  await supportChecks();
}

/** Whether the service answered systemDiagnostics with a record (not every build serves it). */
function serviceKnowsSystem() {
  const asked = new Set(written.filter((r) => r.action === "systemDiagnostics").map((r) => r.requestId));
  return serviceLines.some((line) => {
    try {
      const m = JSON.parse(line);
      return asked.has(m.requestId) && m.type === "result";
    } catch {
      return false;
    }
  });
}

async function supportChecks() {
  await check("About shows the version and this computer's facts, and copies them", async () => {
    await page.click(".brand-menu-button");
    await page.click('[role="menuitem"]:has-text("关于 Tessel")');
    const dialog = page.locator('[role="dialog"][aria-labelledby="about-title"]');
    await dialog.waitFor();
    await waitFor(async () => !(await dialog.textContent()).includes("…"), "the diagnostics");
    const rows = await dialog.locator(".about-info-row").allTextContents();
    expect(rows[0] === "版本:Tessel v0.1.23" && rows[1] === "运行环境:Linux (pantile 桌面应用)", `rows ${rows}`);
    if (serviceKnowsSystem()) {
      const system = rows.find((r) => r.startsWith("操作系统:")) ?? "";
      expect(/Linux/.test(system), `system row ${system}`);
      expect(rows.some((r) => /^处理器:.+, \d+ 核$/.test(r)), `rows ${rows}`);
      // The service's screen, or the page's own when the service has no display to ask.
      expect(rows.some((r) => /^主显示器:\d+ × \d+ \(@[\d.]+x\)$/.test(r)), `rows ${rows}`);
    }
    await page.screenshot({ path: path.join(artifacts, "about.png"), animations: "disabled" });
    await page.click(".about-button.primary");
    await waitForNotice("已复制版本与设备诊断信息");
    const copied = await page.evaluate(() => window.__tesselClipboard);
    expect(copied.length === 1 && copied[0].startsWith("版本: Tessel v0.1.23\n运行环境: "), `copied ${JSON.stringify(copied)}`);
    await page.click(".about-button.secondary");
    await dialog.waitFor({ state: "detached" });
  });

  await check("复制日志 puts the report on the clipboard through the service, without any path", async () => {
    await page.click('button[aria-label="反馈与支持"]');
    await page.click('button[aria-label="复制诊断日志"]');
    await waitFor(async () => (await page.textContent(".feedback-copy-logs")) === "已复制", "the copied label");
    const text = readFileSync(clipboardFile, "utf8");
    expect(text.startsWith("版本: Tessel v0.1.23\n"), `report ${text}`);
    expect(!text.includes("SECRET") && !text.includes(scratch), `the report names a path: ${text}`);
    if (serviceKnowsSystem()) expect(text.includes("最近照片保存诊断（不含素材内容、文件名或路径）："), `report ${text}`);
    await page.screenshot({ path: path.join(artifacts, "feedback-popover.png"), animations: "disabled" });
  });

  await check("发送邮件 opens a mail draft with the report through the opener", async () => {
    await page.click(".feedback-email-card:not(.feedback-issue-card)");
    await waitFor(() => recorded.some((c) => c.cmd === "open-url" && c.args.app === "Mail"), "the mail draft");
    const url = recorded.find((c) => c.cmd === "open-url" && c.args.app === "Mail").args.url;
    const draft = decodeURIComponent(url);
    expect(url.startsWith("mailto:feedback@orvane.com?subject=") && draft.includes("版本: Tessel v0.1.23"), `draft ${draft}`);
    expect(!draft.includes("SECRET"), `the draft names a path: ${draft}`);
    await page.waitForSelector("#feedback-popover", { state: "detached" });
  });
}

await runPage("service", serviceScenario);
