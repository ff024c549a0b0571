import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SystemDiagnosticsInfo } from "../service/records";
import {
  aboutCopyText,
  collectDiagnostics,
  formatDiagnosticsText,
  issueDraftUrl,
  mailDraftUrl,
  snapshotFromPage,
  snapshotFromService,
} from "./diagnostics";

const info: SystemDiagnosticsInfo = {
  osVersion: "12.0.0",
  osBuild: "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64",
  deviceModel: "ThinkPad X1",
  chipName: "AMD Ryzen 7 PRO",
  architecture: "x86_64",
  processorCount: 8,
  physicalMemoryBytes: 16 * 1073741824,
  locale: "zh_CN",
  displayResolution: "1920 × 1080",
  displayScale: 2,
  photoDiagnostics: "Photos: 2 events\nlast save ok",
};

describe("the snapshot from the service", () => {
  it.each<[Partial<SystemDiagnosticsInfo>, keyof ReturnType<typeof snapshotFromService>, string | undefined]>([
    [{}, "cpuDescription", "AMD Ryzen 7 PRO (x86_64), 8 核"],
    [{ architecture: undefined }, "cpuDescription", "AMD Ryzen 7 PRO, 8 核"],
    [{ chipName: undefined }, "cpuDescription", "x86_64, 8 核"],
    [{ chipName: undefined, architecture: undefined }, "cpuDescription", "未知, 8 核"],
    [{}, "devicePixelRatio", "2x"],
    [{ displayScale: 1.5 }, "devicePixelRatio", "1.5x"],
    [{ displayScale: 1.25 }, "devicePixelRatio", "1.3x"],
    [{ displayScale: undefined }, "devicePixelRatio", "未知"],
    [{ displayResolution: undefined }, "screenResolution", "未知"],
    [{}, "memoryDescription", "16 GB"],
    [{ physicalMemoryBytes: 7.5 * 1073741824 }, "memoryDescription", "7.5 GB"],
    [{ physicalMemoryBytes: undefined }, "memoryDescription", undefined],
    [{}, "platform", "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"],
    [{ osBuild: undefined }, "platform", "Linux 12.0.0"],
  ])("%j gives %s = %s", (changes, key, expected) => {
    expect(snapshotFromService({ ...info, ...changes })[key]).toBe(expected);
  });

  it("takes the page's screen when the service has no display facts", () => {
    vi.spyOn(window.screen, "width", "get").mockReturnValue(1080);
    vi.spyOn(window.screen, "height", "get").mockReturnValue(1920);
    vi.spyOn(window, "devicePixelRatio", "get").mockReturnValue(1.5);
    try {
      const s = snapshotFromService({ ...info, displayResolution: undefined, displayScale: undefined });
      expect([s.screenResolution, s.devicePixelRatio]).toEqual(["1080 × 1920", "1.5x"]);
      // The service's own facts stay when it has them.
      const t = snapshotFromService(info);
      expect([t.screenResolution, t.devicePixelRatio]).toEqual(["1920 × 1080", "2x"]);
    } finally {
      vi.restoreAllMocks();
    }
  });
});

describe("the diagnostics text", () => {
  it("of a native snapshot ends with the photo block", () => {
    expect(formatDiagnosticsText(snapshotFromService(info)).split("\n")).toEqual([
      "版本: Tessel v0.1.23",
      "运行环境: Linux (pantile 桌面应用)",
      "原生服务: kestrel 媒体服务 (已就绪)",
      "操作系统: Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64",
      "设备型号: ThinkPad X1",
      "处理器: AMD Ryzen 7 PRO (x86_64), 8 核",
      "内存: 16 GB",
      "主显示器: 1920 × 1080 (@2x)",
      "系统语言/区域: zh_CN",
      "",
      "最近照片保存诊断（不含素材内容、文件名或路径）：",
      "Photos: 2 events",
      "last save ok",
    ]);
  });

  it("without device model and memory has seven lines before the photo block", () => {
    const lines = formatDiagnosticsText(snapshotFromService({ ...info, deviceModel: undefined, physicalMemoryBytes: undefined })).split("\n");
    expect(lines.indexOf("")).toBe(7);
  });

  it("in browser mode starts with the version and ends with the user agent", () => {
    const lines = formatDiagnosticsText(snapshotFromPage(false)).split("\n");
    expect(lines[0]).toBe("版本: Tessel v0.1.23");
    expect(lines).toContain("原生服务: N/A (Web 模式)");
    expect(lines).toContain("运行环境: Web 浏览器预览");
    expect(lines.at(-1)).toBe(`User Agent: ${navigator.userAgent}`);
  });

  it("About's copy uses the native labels whatever the source, without photo block or user agent", () => {
    const text = aboutCopyText(snapshotFromPage(true));
    expect(text.split("\n").map((l) => l.split(":")[0])).toEqual(["版本", "运行环境", "原生服务", "操作系统", "处理器", "主显示器", "系统语言/区域"]);
    expect(aboutCopyText(snapshotFromService(info))).not.toContain("Photos");
  });
});

describe("collecting", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("takes the service's answer within 3 s, else the page's facts; a failure counts at once", async () => {
    let answer: ((i: SystemDiagnosticsInfo) => void) | undefined;
    const slow = collectDiagnostics({ desktop: true, systemDiagnostics: () => new Promise((r) => (answer = r)) });
    await vi.advanceTimersByTimeAsync(3000);
    answer?.(info);
    const late = await slow;
    expect(late.source).toBe("webview");
    expect(late.environment).toBe("Linux (pantile 桌面应用)");

    const quick = collectDiagnostics({ desktop: true, systemDiagnostics: async () => info });
    expect((await quick).source).toBe("native");

    const failing = collectDiagnostics({ desktop: true, systemDiagnostics: async () => Promise.reject(new Error("x")) });
    expect((await failing).source).toBe("webview");
  });
});

describe("the feedback drafts", () => {
  it("carry the subject, the body and the report, percent-encoded", () => {
    const url = mailDraftUrl("版本: Tessel v0.1.23");
    expect(url.startsWith("mailto:feedback@orvane.com?subject=")).toBe(true);
    const params = new URLSearchParams(url.slice(url.indexOf("?") + 1));
    expect(params.get("subject")).toBe("[Tessel v0.1.23] 反馈");
    const body = params.get("body") ?? "";
    expect(body.split("\n").slice(0, 6)).toEqual(["请描述你遇到的问题或功能建议：", "", "复现步骤：", "1. ", "2. ", ""]);
    expect(body.split("\n").slice(-3)).toEqual(["设备与环境信息：", "版本: Tessel v0.1.23", "-".repeat(40)]);
    expect(url).toContain("%0A");
    expect(url).not.toMatch(/[ \n]/);

    const issue = new URL(issueDraftUrl("x"));
    expect(issue.origin + issue.pathname).toBe("https://github.com/orvane/tessel/issues/new");
    expect(issue.searchParams.get("title")).toBe("[反馈] Tessel v0.1.23");
    expect(issue.searchParams.get("body")?.split("\n").slice(-3)).toEqual(["```text", "x", "```"]);
  });
});
