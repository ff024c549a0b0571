// The export status record and the choice of what its dialog shows, apart from the view so
// the error-code branches can be checked as a table.

import { wording } from "../platform/wording";

export type ExportDestination = "photos" | "folder";

export interface ExportStatus {
  visible: boolean;
  state: "running" | "success" | "error";
  stage: string;
  progress: number;
  jobId?: string;
  message?: string;
  recovery?: string;
  errorCode?: string;
  outputPath?: string;
}

export const idleExportStatus: ExportStatus = { visible: false, state: "running", stage: "inspecting", progress: 0 };

export const stageLabels: Record<string, string> = {
  inspecting: "检查素材",
  transcoding: "转换兼容格式",
  rendering: "合成视频",
  writingMetadata: "写入 Live 元数据",
  validating: "校验 Live Photo",
  requestingPhotoPermission: "请求照片权限",
  resettingPhotoPermission: "恢复照片授权",
  saving: "保存到“照片”",
  exportingFiles: "导出配对文件",
  verifyingSavedAsset: "确认 Live 状态",
  completed: "完成",
};

export function stageLabel(stage: string): string {
  return Object.prototype.hasOwnProperty.call(stageLabels, stage) ? stageLabels[stage] : "";
}

/** From this many refusals on, the permission view leads with saving to a folder. */
export const repeatedRefusalCount = 2;

export type ErrorAction = "reset" | "folder" | "copy" | "retry" | "close";

export interface ErrorView {
  kind: "first-refusal" | "repeated-refusal" | "no-prompt" | "reset-pending" | "failure";
  heading: string;
  /** The failure's message line, shown by the generic view only. */
  message?: string;
  text: string;
  primary: ErrorAction;
  secondary: ErrorAction | null;
  tertiary: ErrorAction;
}

export function errorView(status: ExportStatus, denyCount: number, destination: ExportDestination): ErrorView {
  const code = status.errorCode ?? "";
  if (code === "PHOTO_PERMISSION_DENIED" && denyCount < repeatedRefusalCount) {
    return {
      kind: "first-refusal",
      heading: "允许保存到“照片”",
      text: wording.permissionFirstRefusal,
      primary: "reset",
      secondary: "folder",
      tertiary: "copy",
    };
  }
  if (code === "PHOTO_PERMISSION_DENIED") {
    return {
      kind: "repeated-refusal",
      heading: "允许保存到“照片”",
      text: wording.permissionRepeatedRefusal,
      primary: "folder",
      secondary: "reset",
      tertiary: "copy",
    };
  }
  if (code === "PHOTO_PERMISSION_PROMPT_SUPPRESSED" || code === "PHOTO_PERMISSION_RESET_FAILED") {
    return {
      kind: "no-prompt",
      heading: code === "PHOTO_PERMISSION_PROMPT_SUPPRESSED" ? wording.permissionPromptNotShown : "未能自动恢复照片授权",
      text: status.recovery || wording.runRepairCommands,
      primary: "copy",
      secondary: "reset",
      tertiary: "folder",
    };
  }
  if (code === "PHOTO_PERMISSION_RESET_PENDING") {
    return {
      kind: "reset-pending",
      heading: "授权状态同步较慢",
      text: status.recovery || "重置已提交并继续在后台生效。请稍候后点击“重新尝试”，通常下一次就会弹出授权框。",
      primary: "retry",
      secondary: "folder",
      tertiary: "copy",
    };
  }
  return {
    kind: "failure",
    heading: "导出失败",
    message: status.message || "生成 Live Photo 失败",
    text: status.recovery || "项目仍然保留，你可以检查素材后重试。",
    primary: "retry",
    secondary: destination === "photos" && code.startsWith("PHOTO_PERMISSION_") ? "folder" : null,
    tertiary: "close",
  };
}

/** Refusals that count towards leading with the folder. */
export function countsAsRefusal(destination: ExportDestination, code: string | undefined): boolean {
  return destination === "photos" && (code === "PHOTO_PERMISSION_DENIED" || code === "PHOTO_PERMISSION_PROMPT_SUPPRESSED");
}
