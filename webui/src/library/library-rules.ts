// The material library's pure rules: folder differences, card order, file-name keys and the
// import's summary notice. No state, no service; the library pane and its tests use them.

import { videoFilePattern } from "../collage/time";
import type { MaterialClip, MaterialProject } from "./material";

export interface FolderDiff {
  /** Scanned videos no clip of the library has yet, in scan order. */
  toAdd: string[];
  /** Clips of the project whose file is no longer in the folder. */
  missingClipIds: string[];
  /** Those of `missingClipIds` that no other project lists: they leave the library. */
  removeClipIds: string[];
}

export function diffFolder(
  scanned: readonly string[],
  clips: readonly MaterialClip[],
  project: MaterialProject,
  projects: readonly MaterialProject[],
): FolderDiff {
  const known = new Set(clips.map((clip) => clip.sourcePath));
  const toAdd: string[] = [];
  for (const path of scanned) {
    if (videoFilePattern.test(path) && !known.has(path) && !toAdd.includes(path)) toAdd.push(path);
  }
  const present = new Set(scanned);
  const byId = new Map(clips.map((clip) => [clip.id, clip]));
  const missingClipIds = project.clipIds.filter((id) => {
    const clip = byId.get(id);
    return !!clip && !!clip.sourcePath && !present.has(clip.sourcePath);
  });
  const others = projects.filter((p) => p.id !== project.id);
  const removeClipIds = missingClipIds.filter((id) => !others.some((p) => p.clipIds.includes(id)));
  return { toAdd, missingClipIds, removeClipIds };
}

export type SortKey = "importedAt" | "createdAt" | "name" | "duration";
export type SortDirection = "asc" | "desc";

export const sortKeys: ReadonlyArray<{ key: SortKey; label: string }> = [
  { key: "importedAt", label: "导入时间" },
  { key: "createdAt", label: "创建时间" },
  { key: "name", label: "名称" },
  { key: "duration", label: "时长" },
];

const nameCollator = new Intl.Collator("zh-CN", { numeric: true, sensitivity: "base" });

function finite(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** The cards of a project in the chosen order; equal values fall back to the newer import. */
export function sortClips(clips: readonly MaterialClip[], key: SortKey, direction: SortDirection): MaterialClip[] {
  const f = direction === "asc" ? 1 : -1;
  const indexed = clips.map((clip, position) => ({ clip, position }));
  const imported = (clip: MaterialClip) => (finite(clip.importedAtMs) ? clip.importedAtMs : 0);
  const fallback = (a: (typeof indexed)[number], b: (typeof indexed)[number]) =>
    imported(b.clip) - imported(a.clip) || b.position - a.position;

  indexed.sort((a, b) => {
    switch (key) {
      case "name": {
        const byName = nameCollator.compare(a.clip.name ?? "", b.clip.name ?? "") * f;
        return byName || b.position - a.position;
      }
      case "createdAt": {
        const ca = a.clip.createdAtMs;
        const cb = b.clip.createdAtMs;
        if (finite(ca) && !finite(cb)) return -1;
        if (!finite(ca) && finite(cb)) return 1;
        if (finite(ca) && finite(cb) && ca !== cb) return (ca - cb) * f;
        return fallback(a, b);
      }
      case "duration": {
        const da = a.clip.durationMs ?? 0;
        const db = b.clip.durationMs ?? 0;
        return da !== db ? (da - db) * f : fallback(a, b);
      }
      case "importedAt":
        return (imported(a.clip) - imported(b.clip) || a.position - b.position) * f;
    }
  });
  return indexed.map((entry) => entry.clip);
}

/** The last path component. */
export function fileName(path: string): string {
  const parts = path.split("/");
  return parts[parts.length - 1] ?? path;
}

/**
 * Each card's tooltip: its name, and, when another card shows the same name, the folder the
 * file lies in too, so the two can be told apart.
 */
export function cardTooltips(clips: readonly MaterialClip[]): Map<string, string> {
  const counts = new Map<string, number>();
  for (const clip of clips) counts.set(clip.name ?? "", (counts.get(clip.name ?? "") ?? 0) + 1);
  const tooltips = new Map<string, string>();
  for (const clip of clips) {
    const name = clip.name ?? "";
    const path = clip.sourcePath ?? "";
    const folder = path.includes("/") ? path.slice(0, path.lastIndexOf("/")) || "/" : "";
    tooltips.set(clip.id, (counts.get(name) ?? 0) > 1 && folder ? `${name}\n${folder}` : name);
  }
  return tooltips;
}

/**
 * The key that pairs a picture with its video: the file name up to its last dot (the whole
 * name when it has none or the dot leads), in lower case.
 */
export function baseNameKey(path: string): string {
  const name = fileName(path);
  const dot = name.lastIndexOf(".");
  return (dot > 0 ? name.slice(0, dot) : name).toLowerCase();
}

/** The last non-empty component of a folder path, "视频文件夹" when there is none. */
export function folderProjectName(path: string): string {
  const parts = path.split("/").filter((part) => part !== "");
  return parts[parts.length - 1] ?? "视频文件夹";
}

/** A file an import refused, and why. */
export interface ImportFailure {
  name: string;
  message: string;
}

const reasonsShown = 2;
const namesShown = 3;

/**
 * The notice after an import with failures: up to two distinct reasons in the order they
 * happened, joined by "；", each naming the files it refused (a reason that already names its
 * file stands as it is), prefixed with the counts when something was added. Refusals whose
 * reason did not fit are counted at the end, without saying why: reasons that name their file
 * differ for every file, so the page cannot tell whether they differ in anything else.
 */
export function importFailureNotice(added: number, failures: readonly ImportFailure[]): string | undefined {
  if (failures.length === 0) return undefined;
  const byReason = new Map<string, string[]>();
  for (const { name, message } of failures) {
    const names = byReason.get(message) ?? [];
    if (!message.includes(name) && !names.includes(name)) names.push(name);
    byReason.set(message, names);
  }
  const shown = [...byReason].slice(0, reasonsShown);
  const reasons = shown.map(([message, names]) => {
    if (names.length === 0) return message;
    const listed = names.length > namesShown ? `${names.slice(0, namesShown).join("、")} 等 ${names.length} 个文件` : names.join("、");
    return `${listed}：${message}`;
  });
  const shownMessages = new Set(shown.map(([message]) => message));
  const others = failures.filter((failure) => !shownMessages.has(failure.message)).length;
  if (others > 0) reasons.push(`另有 ${others} 段未添加`);
  const text = reasons.join("；");
  return added > 0 ? `已添加 ${added} 段视频；${failures.length} 段未添加：${text}` : text;
}

/** The rescan's summary; undefined when a silent rescan has nothing to say. */
export function rescanNotice(added: number, removed: number, messages: readonly string[], silent: boolean): string | undefined {
  const parts: string[] = [];
  if (added > 0) parts.push(`新增 ${added} 段视频`);
  if (removed > 0) parts.push(`移除 ${removed} 段已不在文件夹中的视频`);
  if (messages.length > 0) parts.push(messages[0]);
  if (parts.length > 0) return parts.join("，");
  return silent ? undefined : "文件夹内容已是最新";
}
