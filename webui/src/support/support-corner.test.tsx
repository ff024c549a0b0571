import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBridge } from "../testing/fake-bridge";

const secretPath = "/home/u/Videos/SECRET-holiday.mov";
const info = {
  osVersion: "12.0.0",
  osBuild: "Debian GNU/Linux 12 (bookworm), Linux 6.1.0",
  chipName: "AMD Ryzen 7",
  architecture: "x86_64",
  processorCount: 8,
  physicalMemoryBytes: 8 * 1073741824,
  locale: "zh_CN",
  displayResolution: "1920 × 1080",
  displayScale: 1,
  photoDiagnostics: "Photos: 1 save failed",
};

let bridge: FakeBridge;
let answers: Record<string, (payload: Record<string, unknown>) => { result?: unknown; error?: object } | undefined>;

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

/** A fresh page past its splash, the guide closed before, a clip with a private name in the library. */
async function startPage() {
  localStorage.setItem("tessel.onboarding.import-guide.v1", "completed");
  localStorage.setItem(
    "tessel.project-media.v2",
    JSON.stringify({ clips: [{ id: "c1", sourcePath: secretPath, name: "SECRET-holiday.mov" }], projects: [], activeProjectId: "direct-imports" }),
  );
  vi.resetModules();
  const { App } = await import("../frame/app");
  render(<App />);
  await advance(180);
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  window.matchMedia = ((query: string) => ({ matches: query.includes("reduce"), media: query, addEventListener() {}, removeEventListener() {} })) as unknown as typeof window.matchMedia;
  bridge = new FakeBridge();
  window.__tesselBridge = bridge;
  answers = {
    ping: () => ({ result: "pong" }),
    getStagedUpdate: () => ({ result: null }),
    systemDiagnostics: () => ({ result: info }),
    copyDiagnosticText: () => ({ result: null }),
  };
  bridge.onRequest = (_child, request) => {
    const answer = answers[request.action]?.(request.payload);
    if (answer) queueMicrotask(() => bridge.stdout(answer.error ? { requestId: request.requestId, type: "error", error: answer.error } : { requestId: request.requestId, type: "result", payload: answer.result }));
  };
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__tesselBridge;
});

const popover = () => document.getElementById("feedback-popover");
const feedbackButton = () => screen.getByRole("button", { name: "反馈与支持" });

describe("the feedback popover", () => {
  it("opens by itself once after an update, fades after 4 s and is gone 450 ms later", async () => {
    localStorage.setItem("tessel.postUpdateFeedbackPending", "1");
    await startPage();
    expect(popover()?.className).toBe("feedback-popover");
    expect(feedbackButton().getAttribute("aria-expanded")).toBe("true");
    expect(localStorage.getItem("tessel.postUpdateFeedbackPending")).toBeNull();
    await advance(4000);
    expect(popover()?.className).toBe("feedback-popover feedback-popover-leaving");
    await advance(450);
    expect(popover()).toBeNull();
  });

  it("stays open when the user presses inside it while it fades, and the button takes it over and closes it", async () => {
    localStorage.setItem("tessel.postUpdateFeedbackPending", "1");
    await startPage();
    await advance(4100);
    fireEvent.pointerDown(popover()!);
    await advance(10_000);
    expect(popover()?.className).toBe("feedback-popover");
    fireEvent.click(feedbackButton());
    expect(popover()).toBeNull();

    fireEvent.click(feedbackButton());
    expect(popover()).not.toBeNull();
    fireEvent.pointerDown(document.querySelector(".titlebar")!);
    expect(popover()).toBeNull();
    fireEvent.click(feedbackButton());
    fireEvent.keyDown(document, { key: "Escape" });
    expect(popover()).toBeNull();
  });

  it("copies the report through the service: no file name or path, labels follow the copy", async () => {
    await startPage();
    fireEvent.click(feedbackButton());
    const copy = screen.getByRole("button", { name: "复制诊断日志" });
    expect(copy.textContent).toBe("复制日志");
    let finish: (() => void) | undefined;
    answers.copyDiagnosticText = () => {
      finish = () => {
        const request = bridge.child.written.find((r) => r.action === "copyDiagnosticText")!;
        bridge.stdout({ requestId: request.requestId, type: "result", payload: null });
      };
      return undefined;
    };
    fireEvent.click(copy);
    await advance(0);
    expect(copy.textContent).toBe("复制中…");
    expect((copy as HTMLButtonElement).disabled).toBe(true);
    const text = String(bridge.child.written.find((r) => r.action === "copyDiagnosticText")?.payload.text);
    expect(text).toContain("最近照片保存诊断（不含素材内容、文件名或路径）：\nPhotos: 1 save failed");
    expect(text).not.toMatch(/SECRET|\/home/);
    await act(async () => finish?.());
    await advance(0);
    expect(copy.textContent).toBe("已复制");

    // Reopened later it still says so; a refused copy says 重试 with the notice.
    fireEvent.click(feedbackButton());
    fireEvent.click(feedbackButton());
    expect(screen.getByRole("button", { name: "复制诊断日志" }).textContent).toBe("已复制");
    answers.copyDiagnosticText = () => ({ error: { code: "DIAGNOSTICS_COPY_FAILED", message: "未能复制诊断日志", recovery: "请重新尝试，或通过邮件反馈" } });
    fireEvent.click(screen.getByRole("button", { name: "复制诊断日志" }));
    await advance(0);
    expect(screen.getByRole("button", { name: "复制诊断日志" }).textContent).toBe("重试");
    expect(screen.getByText("未能复制日志，请重新尝试，或通过邮件反馈")).toBeTruthy();
  });

  it("opens the mail draft with the mail application; a refusal shows the address and keeps the popover", async () => {
    await startPage();
    fireEvent.click(feedbackButton());
    fireEvent.click(screen.getByRole("button", { name: /发送邮件/ }));
    await advance(0);
    const opened = bridge.calls.find((c) => c.cmd === "open-url");
    expect(opened?.args.app).toBe("Mail");
    const url = String(opened?.args.url);
    expect(url.startsWith("mailto:feedback@orvane.com?subject=%5BTessel%20v0.1.23%5D%20%E5%8F%8D%E9%A6%88&body=")).toBe(true);
    expect(decodeURIComponent(url)).toContain("处理器: AMD Ryzen 7 (x86_64), 8 核");
    expect(decodeURIComponent(url)).not.toMatch(/SECRET|\/home/);
    expect(popover()).toBeNull();

    bridge.handlers.set("open-url", () => {
      throw new Error("refused");
    });
    fireEvent.click(feedbackButton());
    fireEvent.click(screen.getByRole("button", { name: /发送邮件/ }));
    await advance(0);
    expect(screen.getByText("无法打开邮件应用，请手动发送邮件至 feedback@orvane.com")).toBeTruthy();
    expect(popover()).not.toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /GitHub Issue/ }));
    await advance(0);
    expect(screen.getByText("无法打开 GitHub Issues，请访问 github.com/orvane/tessel/issues")).toBeTruthy();
  });
});

describe("the About dialog", () => {
  it("shows the service's facts, copies them to the web clipboard and closes on the backdrop", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    let answer: (() => void) | undefined;
    answers.systemDiagnostics = (/* held until the test answers */) => {
      answer = () => {
        const request = bridge.child.written.filter((r) => r.action === "systemDiagnostics").at(-1)!;
        bridge.stdout({ requestId: request.requestId, type: "result", payload: info });
      };
      return undefined;
    };
    await startPage();
    fireEvent.click(screen.getByTitle("展开 Tessel 应用菜单"));
    fireEvent.click(screen.getByRole("menuitem", { name: "关于 Tessel" }));
    const dialog = screen.getByRole("dialog", { name: "Tessel" });
    expect(dialog.querySelectorAll(".about-info-value")[0].textContent).toBe("…");
    const copy = screen.getByRole("button", { name: "复制" }) as HTMLButtonElement;
    expect(copy.disabled).toBe(true);
    await advance(0);
    await act(async () => answer?.());
    await advance(0);
    const rows = [...dialog.querySelectorAll(".about-info-row")].map((row) => row.textContent);
    expect(rows).toEqual([
      "版本:Tessel v0.1.23",
      "运行环境:Linux (pantile 桌面应用)",
      "原生服务:kestrel 媒体服务 (已就绪)",
      "操作系统:Debian GNU/Linux 12 (bookworm), Linux 6.1.0",
      "处理器:AMD Ryzen 7 (x86_64), 8 核",
      "内存:8 GB",
      `主显示器:1920 × 1080 (@1x)`,
      "语言区域:zh_CN",
    ]);

    fireEvent.click(copy);
    await advance(0);
    expect(writeText.mock.calls[0]).toEqual([expect.stringMatching(/^版本: Tessel v0\.1\.23\n/)]);
    expect(screen.getByText("已复制版本与设备诊断信息")).toBeTruthy();
    expect(copy.textContent).toBe("已复制");
    await advance(2000);
    expect(copy.textContent).toBe("复制");

    fireEvent.mouseDown(dialog.querySelector(".about-dialog")!);
    expect(screen.queryByRole("dialog", { name: "Tessel" })).not.toBeNull();
    fireEvent.mouseDown(dialog);
    expect(screen.queryByRole("dialog", { name: "Tessel" })).toBeNull();
  });
});
