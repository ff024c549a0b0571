// The diagnostics snapshot every support view is built from (About, the copied log, the two
// feedback drafts), and the texts made from it.
//
// The service's answer names the system, the processor and the screen, plus the photo
// diagnostics summary; none of it holds a file name or path, and nothing here adds one. When
// the service does not answer within 3 s (or fails) the page's own facts stand in.

import { appVersion } from "../app-info";
import { isDesktopShell } from "../platform/shell";
import { wording } from "../platform/wording";
import { mediaService } from "../service/media-service";
import type { SystemDiagnosticsInfo } from "../service/records";

export interface DiagnosticsSnapshot {
  appName: string;
  version: string;
  environment: string;
  nativeServiceStatus: string;
  source: "native" | "webview";
  platform: string;
  language: string;
  screenResolution: string;
  devicePixelRatio: string;
  cpuDescription: string;
  memoryDescription?: string;
  deviceModel?: string;
  photoDiagnostics?: string;
  userAgent?: string;
}

export const diagnosticsTimeoutMs = 3000;
const unknown = "未知";

export interface DiagnosticsSources {
  desktop: boolean;
  systemDiagnostics(): Promise<SystemDiagnosticsInfo>;
}

const defaultSources = (): DiagnosticsSources => ({
  desktop: isDesktopShell(),
  systemDiagnostics: () => mediaService.systemDiagnostics(),
});

/** Whole numbers as they are, others to one decimal. */
function oneDecimal(value: number): string {
  return Number.isInteger(value) ? String(value) : String(Math.round(value * 10) / 10);
}

/** The web view's own screen, when it knows one (CSS pixels and its pixel ratio). */
function pageScreen(): { resolution: string; ratio: string } | undefined {
  if (typeof window === "undefined" || !window.screen?.width || !window.screen?.height) return undefined;
  return { resolution: `${window.screen.width} × ${window.screen.height}`, ratio: `${window.devicePixelRatio || 1}x` };
}

export function snapshotFromService(info: SystemDiagnosticsInfo): DiagnosticsSnapshot {
  const chip = info.chipName || info.architecture || unknown;
  const bracket = info.chipName && info.architecture ? ` (${info.architecture})` : "";
  // The service reads the screen through X11; on a desktop without it the page's own screen
  // stands in, as the window shows on it.
  const screen = info.displayResolution ? undefined : pageScreen();
  return {
    appName: "Tessel",
    version: appVersion,
    environment: wording.desktopEnvironment,
    nativeServiceStatus: wording.serviceReady,
    source: "native",
    // The service's build text already names the distribution and the kernel.
    platform: info.osBuild ? info.osBuild : `${wording.systemName} ${info.osVersion}`,
    language: info.locale,
    screenResolution: info.displayResolution || screen?.resolution || unknown,
    devicePixelRatio: typeof info.displayScale === "number" ? `${oneDecimal(info.displayScale)}x` : (screen?.ratio ?? unknown),
    cpuDescription: `${chip}${bracket}, ${info.processorCount} 核`,
    memoryDescription: typeof info.physicalMemoryBytes === "number" ? `${oneDecimal(info.physicalMemoryBytes / 1073741824)} GB` : undefined,
    deviceModel: info.deviceModel || undefined,
    photoDiagnostics: info.photoDiagnostics,
  };
}

export function snapshotFromPage(desktop: boolean, serviceReady = true): DiagnosticsSnapshot {
  const hasWindow = typeof window !== "undefined";
  const nav = typeof navigator !== "undefined" ? navigator : undefined;
  const ratio = hasWindow && window.devicePixelRatio ? window.devicePixelRatio : 1;
  return {
    appName: "Tessel",
    version: appVersion,
    environment: desktop ? wording.desktopEnvironment : "Web 浏览器预览",
    nativeServiceStatus: desktop ? (serviceReady ? wording.serviceReady : "未就绪 / 异常") : "N/A (Web 模式)",
    source: "webview",
    platform: nav?.platform || wording.systemName,
    language: nav ? nav.language : "zh-CN",
    screenResolution: hasWindow ? `${window.screen.width} × ${window.screen.height}` : unknown,
    devicePixelRatio: hasWindow ? `${ratio}x` : "1x",
    cpuDescription: nav?.hardwareConcurrency ? `${nav.hardwareConcurrency} 核心` : unknown,
    userAgent: nav?.userAgent || unknown,
  };
}

/** The service's facts, or the page's own when it does not answer within 3 s. */
export async function collectDiagnostics(sources: DiagnosticsSources = defaultSources()): Promise<DiagnosticsSnapshot> {
  if (!sources.desktop) return snapshotFromPage(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<undefined>((resolve) => {
    timer = setTimeout(() => resolve(undefined), diagnosticsTimeoutMs);
  });
  const answer = sources.systemDiagnostics().then(
    (info) => (info && typeof info === "object" ? info : undefined),
    () => undefined,
  );
  try {
    const info = await Promise.race([answer, late]);
    return info ? snapshotFromService(info) : snapshotFromPage(true);
  } finally {
    clearTimeout(timer);
  }
}

export const photoDiagnosticsHeading = "最近照片保存诊断（不含素材内容、文件名或路径）：";

export function formatDiagnosticsText(s: DiagnosticsSnapshot): string {
  const lines: string[] = [`版本: ${s.appName} v${s.version}`, `运行环境: ${s.environment}`, `原生服务: ${s.nativeServiceStatus}`];
  if (s.source === "native") {
    lines.push(`操作系统: ${s.platform}`);
    if (s.deviceModel) lines.push(`设备型号: ${s.deviceModel}`);
    lines.push(`处理器: ${s.cpuDescription}`);
    if (s.memoryDescription) lines.push(`内存: ${s.memoryDescription}`);
    lines.push(`主显示器: ${s.screenResolution} (@${s.devicePixelRatio})`, `系统语言/区域: ${s.language}`);
    if (s.photoDiagnostics) lines.push("", photoDiagnosticsHeading, s.photoDiagnostics);
  } else {
    lines.push(
      `操作系统/平台: ${s.platform}`,
      `显示分辨率: ${s.screenResolution} (@${s.devicePixelRatio})`,
      `处理器: ${s.cpuDescription}`,
      `系统语言: ${s.language}`,
      `User Agent: ${s.userAgent ?? unknown}`,
    );
  }
  return lines.join("\n");
}

/** The About dialog's copy: the same labels whatever the source, no photo block, no user agent. */
export function aboutCopyText(s: DiagnosticsSnapshot): string {
  const lines = [`版本: ${s.appName} v${s.version}`, `运行环境: ${s.environment}`, `原生服务: ${s.nativeServiceStatus}`, `操作系统: ${s.platform}`];
  if (s.deviceModel) lines.push(`设备型号: ${s.deviceModel}`);
  lines.push(`处理器: ${s.cpuDescription}`);
  if (s.memoryDescription) lines.push(`内存: ${s.memoryDescription}`);
  lines.push(`主显示器: ${s.screenResolution} (@${s.devicePixelRatio})`, `系统语言/区域: ${s.language}`);
  return lines.join("\n");
}

export async function buildDiagnosticsText(sources?: DiagnosticsSources): Promise<string> {
  return formatDiagnosticsText(await collectDiagnostics(sources));
}

/** Puts the report on the clipboard: through the service in desktop mode, else the web clipboard. */
export async function copyDiagnosticsLog(sources: DiagnosticsSources = defaultSources()): Promise<void> {
  const text = await buildDiagnosticsText(sources);
  if (sources.desktop) await mediaService.copyDiagnosticText(text);
  else await navigator.clipboard.writeText(text);
}

// ---- feedback drafts ----------------------------------------------------------------------

export const feedbackEmail = "feedback@orvane.com";
export const issueListUrl = "https://github.com/orvane/tessel/issues";
const rule = "-".repeat(40);

export function mailDraftUrl(diagnostics: string, version = appVersion): string {
  const subject = `[Tessel v${version}] 反馈`;
  const body = [
    "请描述你遇到的问题或功能建议：",
    "",
    "复现步骤：",
    "1. ",
    "2. ",
    "",
    "预期结果：",
    "",
    "实际结果：",
    "",
    rule,
    "设备与环境信息：",
    diagnostics,
    rule,
  ].join("\n");
  return `mailto:${feedbackEmail}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

export function issueDraftUrl(diagnostics: string, version = appVersion): string {
  const title = `[反馈] Tessel v${version}`;
  const fence = "```";
  const body = [
    "### 问题描述 / 建议",
    "",
    "",
    "### 复现步骤",
    "1. ",
    "2. ",
    "",
    "### 预期效果与实际结果",
    "",
    "",
    "---",
    "### 设备与环境诊断信息",
    `${fence}text`,
    diagnostics,
    fence,
  ].join("\n");
  return `${issueListUrl}/new?title=${encodeURIComponent(title)}&body=${encodeURIComponent(body)}`;
}
