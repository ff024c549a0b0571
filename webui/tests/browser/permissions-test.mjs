// The photo-library actions answered from a script instead of the service (the service still does
// everything else), to reach every permission and error view of the export.
//
// Usage: node tests/browser/permissions-test.mjs (environment: see page-host.mjs)

import { mkdirSync } from "node:fs";
import path from "node:path";

import { check, expect, waitFor } from "./checks.mjs";
import { scratch, page, written, children, dialogAnswers, scriptedActions, emit, makeMovie, dragCardToSlot, startWithOneClip, runPage } from "./page-host.mjs";

/** The export status card's heading, texts and buttons in order. */
async function statusView() {
  return page.locator(".export-card").evaluate((card) => ({
    heading: card.querySelector("#export-status-title")?.textContent ?? "",
    texts: Array.from(card.querySelectorAll("p")).map((p) => p.textContent),
    buttons: Array.from(card.querySelectorAll("button")).map((b) => b.getAttribute("aria-label") || b.textContent.trim()),
  }));
}

/** Each view of the status dialog puts the focus on its first control. */
async function focusOn(name) {
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return !el || el === document.body ? "(body)" : el.getAttribute("aria-label") || el.textContent.trim();
    });
  await waitFor(async () => (await focused()) === name, `the focus on "${name}" (now "${await focused()}")`);
}

async function permissionsScenario() {
  const media = path.join(scratch, "media");
  const out = path.join(scratch, "out");
  for (const dir of [media, out]) mkdirSync(dir, { recursive: true });
  await makeMovie(path.join(media, "clip.mp4"), 3, 640, 360);
  await startWithOneClip(path.join(media, "clip.mp4"));
  await dragCardToSlot("clip.mp4", "full");
  await page.waitForSelector(".timeline-panel:not(.timeline-empty)");

  // Each save to the photo library is answered by the scripted failure of the case.
  const fail = (code, message, recovery) => () => [
    { type: "progress", stage: "rendering", progress: 0.4 },
    { type: "error", error: { code, message, recovery } },
  ];
  const saveToPhotos = async () => {
    await page.getByRole("button", { name: "生成 Live Photo" }).click();
    await page.getByRole("button", { name: "导出到“照片”" }).click();
    await page.locator(".export-card #export-status-title:not(:text('正在导出'))").waitFor();
    return statusView();
  };
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const requestsOf = (action) => written.filter((r) => r.action === action).length;

  const cases = [
    {
      name: "a first refusal offers a new prompt, the folder and the repair commands",
      code: "PHOTO_PERMISSION_DENIED",
      heading: "允许保存到“照片”",
      text: "Tessel 仅申请添加生成结果，不读取图库。若此前误点了拒绝，点击下方按钮可重新打开 Tessel 的授权窗口；也可以直接改存到文件夹。",
      buttons: ["关闭", "重新授权并保存", "改存到文件夹", "复制修复命令"],
    },
    {
      name: "a repeated refusal leads with the folder",
      code: "PHOTO_PERMISSION_DENIED",
      heading: "允许保存到“照片”",
      text: "已多次在 Tessel 的授权窗口中选择了“不允许”。若仍希望保存到“照片”，可点击下方按钮重新打开授权窗口；也可以直接改存到文件夹。",
      buttons: ["关闭", "改存到文件夹", "重新授权并保存", "复制修复命令"],
    },
    {
      name: "a prompt that never came leads with the repair commands and shows the service's recovery",
      code: "PHOTO_PERMISSION_PROMPT_SUPPRESSED",
      recovery: "请点击“复制修复命令”后在终端中执行",
      heading: "授权窗口没有弹出",
      text: "请点击“复制修复命令”后在终端中执行",
      buttons: ["关闭", "复制修复命令", "重新授权并保存", "改存到文件夹"],
    },
    {
      name: "a failed reset leads with the repair commands",
      code: "PHOTO_PERMISSION_RESET_FAILED",
      recovery: "请在终端中执行修复命令后重试",
      heading: "未能自动恢复照片授权",
      text: "请在终端中执行修复命令后重试",
      buttons: ["关闭", "复制修复命令", "重新授权并保存", "改存到文件夹"],
    },
    {
      name: "a pending reset offers a retry",
      code: "PHOTO_PERMISSION_RESET_PENDING",
      recovery: "",
      heading: "授权状态同步较慢",
      text: "重置已提交并继续在后台生效。请稍候后点击“重新尝试”，通常下一次就会弹出授权框。",
      buttons: ["关闭", "重新尝试", "改存到文件夹", "复制修复命令"],
    },
    {
      name: "another permission failure shows the service's texts and offers the folder",
      code: "PHOTO_PERMISSION_UNAVAILABLE",
      message: "无法请求照片权限",
      recovery: "请在图形桌面中重试",
      heading: "导出失败",
      texts: ["无法请求照片权限", "请在图形桌面中重试"],
      buttons: ["关闭", "重新尝试", "改存到文件夹", "返回编辑"],
    },
    {
      name: "a render failure shows the service's texts without the folder",
      code: "RENDER_FAILED",
      message: "视频合成失败",
      recovery: "请检查素材后重试",
      heading: "导出失败",
      texts: ["视频合成失败", "请检查素材后重试"],
      buttons: ["关闭", "重新尝试", "返回编辑"],
    },
  ];
  for (const c of cases) {
    await check(`${c.code}: ${c.name}`, async () => {
      scriptedActions.set("renderAndSave", fail(c.code, c.message ?? "照片权限被拒绝", c.recovery ?? ""));
      const view = await saveToPhotos();
      expect(view.heading === c.heading, `heading ${view.heading}`);
      const texts = c.texts ?? [c.text];
      expect(same(view.texts, texts), `texts ${JSON.stringify(view.texts)}`);
      expect(same(view.buttons, c.buttons), `buttons ${JSON.stringify(view.buttons)}`);
      await page.getByRole("button", { name: "关闭" }).click();
      await page.waitForSelector(".export-card", { state: "detached" });
    });
  }

  await check("the offered actions: repair commands, a reset and save, a retry, the folder", async () => {
    // A refusal view again: copying sends the service's copy, the reset runs before a new save.
    scriptedActions.set("copyRepairCommands", () => [{ type: "result", payload: null }]);
    scriptedActions.set("renderAndSave", fail("PHOTO_PERMISSION_DENIED", "照片权限被拒绝", ""));
    await saveToPhotos();
    await focusOn("关闭");
    const copies = requestsOf("copyRepairCommands");
    await page.getByRole("button", { name: "复制修复命令" }).click();
    await waitFor(async () => requestsOf("copyRepairCommands") === copies + 1, "the copy request");
    let pending;
    scriptedActions.set("resetPhotoAuthorization", (request) => {
      pending = request;
      return [{ type: "progress", stage: "resettingPhotoPermission", progress: 0.2 }];
    });
    const saves = requestsOf("renderAndSave");
    await page.getByRole("button", { name: "重新授权并保存" }).click();
    await page.getByRole("progressbar", { name: "恢复照片授权" }).waitFor();
    expect((await page.getByRole("button", { name: "取消恢复" }).count()) === 1, "the reset's cancel button");
    await focusOn("取消恢复");
    // The reset's answer arrives; the save is asked again and, scripted, is refused again.
    emit("child-stdout", { pid: [...children.keys()][0], line: JSON.stringify({ requestId: pending.requestId, type: "result", payload: null }) });
    await waitFor(async () => requestsOf("renderAndSave") === saves + 1, "the save after the reset");
    await page.locator(".export-card #export-status-title:not(:text('正在导出'))").waitFor();
    await focusOn("关闭");
    // Escape closes the refusal view from the body too (a click on its text drops the focus).
    await page.locator(".export-card p").first().click();
    await focusOn("(body)");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".export-card", { state: "detached" });
    // A pending reset's retry asks for the save again.
    scriptedActions.set("renderAndSave", fail("PHOTO_PERMISSION_RESET_PENDING", "授权尚未生效", ""));
    await saveToPhotos();
    await page.getByRole("button", { name: "重新尝试" }).click();
    await waitFor(async () => requestsOf("renderAndSave") === saves + 3, "the retried save");
    await page.locator(".export-card #export-status-title:not(:text('正在导出'))").waitFor();
    // The folder switch asks for a folder and exports there through the real service.
    dialogAnswers.push([out]);
    await page.getByRole("button", { name: "改存到文件夹" }).click();
    await page.getByText("配对文件已保存").waitFor({ timeout: 120_000 });
    await focusOn("关闭");
    const { readdirSync } = await import("node:fs");
    expect(readdirSync(out).length === 2, `files ${readdirSync(out)}`);
    await page.getByRole("button", { name: "继续编辑" }).click();
  });
}

await runPage("permissions", permissionsScenario);
