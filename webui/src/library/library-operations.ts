// The material library's operations: importing paths (dialog, drop, folder, Photos), folder
// rescans, removing clips and closing projects. They run on the page's event loop and change
// the library and the editor through `commit`, always on the newest state, so an import and a
// rescan running side by side never lose each other's changes.

import { assignCoverPhoto } from "../collage/cover-photo";
import { dropSlotsOf, refreshSlotKinds, type EditorState } from "../collage/editor-state";
import { formatClock, imageFilePattern, minVideoDurationMs, videoFilePattern } from "../collage/time";
import type { NoticeActions } from "../frame/toasts";
import type { Store } from "../platform/committed-state";
import { openDialog, toAssetUrl } from "../platform/shell";
import { wording } from "../platform/wording";
import { isAbortError, type MediaServiceClient } from "../service/media-service";
import type { ImportedLivePhoto } from "../service/records";
import { baseNameKey, diffFolder, fileName, folderProjectName, importFailureNotice, rescanNotice, type ImportFailure } from "./library-rules";
import { defaultProject, defaultProjectId, type MaterialClip, type MaterialLibrary, type MaterialProject } from "./material";

export type ImportProgress =
  | { stage: "importing"; done: number; total: number }
  | { stage: "scanning" }
  | { stage: "photos" }
  | { stage: "preparing" };

export interface ImportResult {
  added: number;
  failed: number;
  projectClipIds: string[];
}

export interface ImportOptions {
  livePhotos?: ReadonlyMap<string, ImportedLivePhoto>;
  activate?: boolean;
}

export const photosImportTimeoutMs = 120_000;
export const folderRescanSpacingMs = 3000;
const maxInspections = 4;
/** A video that cannot be read, as an import's summary and a card say it. */
export const unreadableVideoText = "无法读取视频";

const texts = {
  coverFromImport: "已将所选图片设为当前画格封面",
  chooseVideos: "请选择 MOV、MP4 或 M4V 视频",
  unreadableVideo: unreadableVideoText,
  pairingFailed: "无法导入 Live Photo，请检查配对文件及读取权限",
  photosBrowser: wording.photosNeedDesktop,
  photosTimeout: wording.photosImportTimeout,
  photosFailed: "无法从照片库导入 Live Photo，请重试",
  folderBrowser: wording.folderNeedsDesktop,
  folderEmpty: "这个文件夹中没有 MOV、MP4 或 M4V 视频",
  folderUnreadable: "无法读取这个文件夹",
  revealBrowser: wording.localFilesNeedDesktop,
  revealNoPath: "无法定位该素材的原文件路径",
  revealFailed: wording.revealFailed,
} as const;

const photoSettingsCodes = new Set([
  "PHOTO_READ_DENIED",
  "PHOTO_READ_RESTRICTED",
  "PHOTO_READ_LIMITED",
  "PHOTO_READ_UNAVAILABLE",
  "PHOTO_RESOURCE_DOWNLOAD_FAILED",
]);

interface ErrorLike {
  message?: unknown;
  recovery?: unknown;
  code?: unknown;
}

function messageOf(error: unknown): string | undefined {
  const message = (error as ErrorLike | null)?.message;
  return typeof message === "string" && message !== "" ? message : undefined;
}

function messageAndRecovery(error: unknown, fallback: string): string {
  const message = messageOf(error);
  if (!message) return fallback;
  const recovery = (error as ErrorLike).recovery;
  return `${message} ${typeof recovery === "string" ? recovery : ""}`;
}

export interface LibraryDeps {
  desktop: boolean;
  service: MediaServiceClient;
  library: Store<MaterialLibrary>;
  editor: Store<EditorState>;
  notices: NoticeActions;
  setProgress(progress: ImportProgress | null): void;
  setSyncing(syncing: boolean): void;
  newId(): string;
  now(): number;
}

/** The long-lived guards of the library; one per page. */
export class LibraryOperations {
  progress: ImportProgress | null = null;
  photosController: AbortController | null = null;
  rescanRunning = false;
  startupPassDone = false;
  readonly lastRescanStart = new Map<string, number>();

  constructor(private deps: LibraryDeps) {}

  setDeps(deps: LibraryDeps): void {
    this.deps = deps;
  }

  private showProgress(progress: ImportProgress | null): void {
    this.progress = progress;
    this.deps.setProgress(progress);
  }

  get busy(): boolean {
    return this.progress !== null;
  }

  async importPaths(paths: readonly string[], target: MaterialProject = defaultProject(), options: ImportOptions = {}): Promise<ImportResult> {
    const { library, editor, notices } = this.deps;
    const livePhotos = options.livePhotos ?? new Map<string, ImportedLivePhoto>();
    const activate = options.activate ?? true;
    const empty: ImportResult = { added: 0, failed: 0, projectClipIds: [] };

    const known = new Map<string, MaterialClip>();
    for (const clip of library.current().clips) if (clip.sourcePath) known.set(clip.sourcePath, clip);

    const videos = [...new Set(paths.filter((p) => videoFilePattern.test(p)))];
    const images = [...new Set(paths.filter((p) => imageFilePattern.test(p)))];

    if (videos.length === 0) {
      const state = editor.current();
      const slotId = state.selectedSlotId;
      if (images.length > 0 && slotId && state.slotAssignments[slotId]) {
        editor.commit((s) => assignCoverPhoto(s, slotId, images[0], toAssetUrl(images[0])));
        notices.showNotice(texts.coverFromImport);
      } else {
        notices.showNotice(texts.chooseVideos);
      }
      return empty;
    }

    const covers = new Map<string, string>();
    for (const image of images) covers.set(baseNameKey(image), image);

    const toImport = videos.filter((p) => {
      const clip = known.get(p);
      return !clip || (livePhotos.has(p) && !clip.livePhoto);
    });

    notices.clearNotice();
    const total = toImport.length;
    let done = 0;
    const ownsProgress = total > 0;
    if (ownsProgress) this.showProgress({ stage: "importing", done, total });

    const base = this.deps.now();
    const records: Array<MaterialClip | undefined> = new Array(total);
    const failures: ImportFailure[] = [];
    let next = 0;
    const worker = async () => {
      while (next < total) {
        const index = next++;
        const path = toImport[index];
        try {
          records[index] = await this.importOne(path, index, base, livePhotos.get(path), known.get(path), covers);
        } catch (error) {
          failures.push({ name: fileName(path), message: messageOf(error) ?? texts.unreadableVideo });
        }
        done += 1;
        if (ownsProgress) this.showProgress({ stage: "importing", done, total });
      }
    };
    await Promise.all(Array.from({ length: Math.min(maxInspections, total) }, worker));

    const added = records.filter((r): r is MaterialClip => r !== undefined);
    // Ids as they end up in the library: an import running beside this one may have added
    // the same path meanwhile, and that clip keeps its id so only one clip holds the path.
    const finalId = new Map<string, string>();
    if (added.length > 0) {
      library.commit((current) => {
        const byPath = new Map(current.clips.map((clip) => [clip.sourcePath, clip]));
        const incoming = added.map((record) => {
          const existing = byPath.get(record.sourcePath);
          const id = existing && existing.id !== record.id ? existing.id : record.id;
          finalId.set(record.sourcePath, id);
          return id === record.id ? record : { ...record, id };
        });
        const replaced = new Set(incoming.map((record) => record.id));
        return { ...current, clips: [...current.clips.filter((clip) => !replaced.has(clip.id)), ...incoming] };
      });
      const byId = new Map(added.map((record) => [finalId.get(record.sourcePath)!, record]));
      editor.commit((s) => refreshSlotKinds(s, byId));
    }
    if (ownsProgress) this.showProgress(null);

    const projectClipIds: string[] = [];
    for (const path of videos) {
      const id = finalId.get(path) ?? known.get(path)?.id;
      if (id && !projectClipIds.includes(id)) projectClipIds.push(id);
    }

    if (projectClipIds.length > 0) {
      library.commit((current) => {
        const existing = current.projects.find((project) => project.id === target.id);
        let projects: MaterialProject[];
        if (existing) {
          const { clipIds: _ignored, ...fields } = target;
          const merged = { ...existing, ...fields, clipIds: [...existing.clipIds, ...projectClipIds.filter((id) => !existing.clipIds.includes(id))] };
          projects = current.projects.map((project) => (project.id === target.id ? merged : project));
        } else {
          projects = [...current.projects, { ...target, clipIds: projectClipIds }];
        }
        return { ...current, projects, activeProjectId: activate ? target.id : current.activeProjectId };
      });
      if (activate) editor.commit((s) => ({ ...s, selectedSourceId: projectClipIds[0] }));
    }

    const notice = importFailureNotice(added.length, failures);
    if (notice) notices.showNotice(notice);
    return { added: added.length, failed: failures.length, projectClipIds };
  }

  private async importOne(
    path: string,
    index: number,
    base: number,
    pair: ImportedLivePhoto | undefined,
    known: MaterialClip | undefined,
    covers: ReadonlyMap<string, string>,
  ): Promise<MaterialClip> {
    const { service } = this.deps;
    const name = fileName(path);
    const info = pair ? pair.video : await service.inspect(path);
    if (!pair && info.durationMs < minVideoDurationMs) {
      throw new Error(`${name} 只有 ${formatClock(info.durationMs)}，至少需要 ${formatClock(minVideoDurationMs)}`);
    }
    const preview = await service.preparePreview(path);
    const record: MaterialClip = {
      id: known?.id ?? this.deps.newId(),
      sourcePath: path,
      importedAtMs: base + index,
      createdAtMs: typeof info.createdAtMs === "number" ? info.createdAtMs : null,
      kind: pair ? "livePhoto" : "video",
      name,
      durationMs: info.durationMs,
      width: info.width,
      height: info.height,
      codec: info.codec,
      startTimeMs: 0,
      crop: { normalizedCenterX: 0.5, normalizedCenterY: 0.5, scale: 1 },
      previewUrl: toAssetUrl(preview.path),
    };
    if (pair) record.livePhoto = pair.livePhoto;
    if (preview.transcoded) record.previewPath = preview.path;
    // A cover brought by this import wins; otherwise a re-imported clip keeps the one it had.
    const cover = covers.get(baseNameKey(path)) ?? known?.coverPhotoPath;
    if (cover) {
      record.coverPhotoPath = cover;
      record.coverPhotoUrl = toAssetUrl(cover);
    }
    return record;
  }

  /** Pairs Live Photo stills with their movies among the chosen paths. */
  async pairSelectedFiles(chosen: readonly string[]): Promise<{ paths: string[]; livePhotos: Map<string, ImportedLivePhoto> }> {
    const distinct = [...new Set(chosen)];
    const stills = distinct.filter((p) => /\.(heic|heif|jpg|jpeg)$/i.test(p));
    const livePhotos = new Map<string, ImportedLivePhoto>();
    if (stills.length > 0) {
      const movies = distinct.filter((p) => /\.mov$/i.test(p));
      const pairs = await this.deps.service.pairLivePhotos([...stills, ...movies]);
      for (const pair of pairs) livePhotos.set(pair.video.path, pair);
    }
    return { paths: distinct.filter((p) => videoFilePattern.test(p)), livePhotos };
  }

  async addFiles(openBrowserChooser: () => void): Promise<void> {
    if (this.photosController || this.busy) return;
    const { notices } = this.deps;
    notices.clearPhotoImportAlert();
    if (!this.deps.desktop) {
      openBrowserChooser();
      return;
    }
    const chosen = await openDialog({
      title: "选择视频或 Live Photo 原始照片及配对 MOV",
      multiple: true,
      directory: false,
      filters: [{ name: "视频和 Live Photo 文件", extensions: ["mov", "mp4", "m4v", "heic", "heif", "jpg", "jpeg"] }],
    }).catch(() => null);
    if (!chosen || chosen.length === 0) return;
    this.showProgress({ stage: "preparing" });
    try {
      const { paths, livePhotos } = await this.pairSelectedFiles(chosen);
      await this.importPaths(paths, defaultProject(), { livePhotos });
    } catch (error) {
      notices.showNotice(messageAndRecovery(error, texts.pairingFailed));
    } finally {
      this.showProgress(null);
    }
  }

  async importFromPhotos(): Promise<void> {
    if (this.photosController || this.busy) return;
    const { notices, service } = this.deps;
    if (!this.deps.desktop) {
      notices.showNotice(texts.photosBrowser);
      return;
    }
    const controller = new AbortController();
    this.photosController = controller;
    let timedOut = false;
    const timer = window.setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, photosImportTimeoutMs);
    notices.clearPhotoImportAlert();
    notices.clearNotice();
    this.showProgress({ stage: "photos" });
    try {
      const pairs = await service.importLivePhotosFromLibrary(controller.signal);
      window.clearTimeout(timer);
      this.photosController = null;
      if (Array.isArray(pairs) && pairs.length > 0) {
        this.showProgress(null);
        await this.importPaths(
          pairs.map((pair) => pair.video.path),
          defaultProject(),
          { livePhotos: new Map(pairs.map((pair) => [pair.video.path, pair])) },
        );
      }
    } catch (error) {
      if (isAbortError(error)) {
        if (timedOut) notices.setPhotoImportAlert({ message: texts.photosTimeout, settings: false });
      } else {
        const code = (error as ErrorLike | null)?.code;
        notices.setPhotoImportAlert({
          message: messageAndRecovery(error, texts.photosFailed),
          settings: typeof code === "string" && photoSettingsCodes.has(code),
        });
      }
    } finally {
      window.clearTimeout(timer);
      this.photosController = null;
      this.showProgress(null);
    }
  }

  cancelPhotosImport(): void {
    this.photosController?.abort();
  }

  async linkFolder(): Promise<void> {
    const { notices, service, library } = this.deps;
    if (!this.deps.desktop) {
      notices.showNotice(texts.folderBrowser);
      return;
    }
    if (this.photosController || this.busy) return;
    const chosen = await openDialog({ directory: true, multiple: false, title: "选择包含视频的文件夹" }).catch(() => null);
    const path = chosen?.[0];
    if (!path) return;
    this.showProgress({ stage: "scanning" });
    try {
      const scanned = await service.scanFolder(path);
      if (scanned.length === 0) {
        notices.showNotice(texts.folderEmpty);
        this.showProgress(null);
        return;
      }
      const existing = library.current().projects.find((p) => p.kind === "folder" && p.folderPath === path);
      const target: MaterialProject = {
        id: existing?.id ?? this.deps.newId(),
        name: folderProjectName(path),
        kind: "folder",
        folderPath: path,
        clipIds: [],
      };
      this.lastRescanStart.set(target.id, this.deps.now());
      this.showProgress(null);
      await this.importPaths(scanned, target);
    } catch (error) {
      this.showProgress(null);
      notices.showNotice(messageOf(error) ?? texts.folderUnreadable);
    }
  }

  /** Brings folder projects in step with their folders; one rescan at a time, never queued. */
  async rescanFolderProjects(projects: readonly MaterialProject[], silent: boolean): Promise<void> {
    if (!this.deps.desktop || this.rescanRunning || this.busy) return;
    const folders = projects.filter((p) => p.kind === "folder" && p.folderPath);
    if (folders.length === 0) return;
    const { service, library, editor, notices } = this.deps;
    this.rescanRunning = true;
    this.deps.setSyncing(true);
    let added = 0;
    let removed = 0;
    const messages: string[] = [];
    try {
      for (const folder of folders) {
        this.lastRescanStart.set(folder.id, this.deps.now());
        this.showProgress({ stage: "scanning" });
        let scanned: string[];
        try {
          scanned = await service.scanFolder(folder.folderPath!);
        } catch (error) {
          this.showProgress(null);
          if (!silent) messages.push(messageOf(error) ?? texts.folderUnreadable);
          continue;
        }
        const current = library.current();
        const project = current.projects.find((p) => p.id === folder.id);
        if (!project) {
          this.showProgress(null);
          continue;
        }
        // A folder that answers with nothing while its project has clips is as good as
        // unreadable (unmounted, renamed); its clips and slots stay.
        const holdsClips = project.clipIds.some((id) => current.clips.some((clip) => clip.id === id && clip.sourcePath));
        if (scanned.length === 0 && holdsClips) {
          this.showProgress(null);
          if (!silent) messages.push(texts.folderUnreadable);
          continue;
        }
        const diff = diffFolder(scanned, current.clips, project, current.projects);
        if (diff.missingClipIds.length > 0) {
          const missing = new Set(diff.missingClipIds);
          const gone = new Set(diff.removeClipIds);
          library.commit((lib) => ({
            ...lib,
            clips: lib.clips.filter((clip) => !gone.has(clip.id)),
            projects: lib.projects.map((p) => ({
              ...p,
              clipIds: p.clipIds.filter((id) => (p.id === project.id ? !missing.has(id) : !gone.has(id))),
            })),
          }));
          editor.commit((s) => dropSlotsOf(s, gone));
          removed += diff.missingClipIds.length;
        }
        if (diff.toAdd.length > 0) {
          this.showProgress(null);
          const result = await this.importPaths(
            diff.toAdd,
            { id: project.id, name: project.name, kind: "folder", folderPath: project.folderPath, clipIds: [] },
            { activate: false },
          );
          added += result.added;
          if (result.failed > 0) messages.push(`${result.failed} 段视频无法读取`);
        } else {
          this.showProgress(null);
        }
      }
    } finally {
      this.rescanRunning = false;
      this.deps.setSyncing(false);
    }
    const notice = rescanNotice(added, removed, messages, silent);
    if (notice) notices.showNotice(notice);
  }

  removeClip(clipId: string): void {
    const { library, editor } = this.deps;
    const clip = library.current().clips.find((c) => c.id === clipId);
    if (clip && !clip.sourcePath && clip.previewUrl?.startsWith("blob:")) URL.revokeObjectURL(clip.previewUrl);
    library.commit((lib) => ({
      ...lib,
      clips: lib.clips.filter((c) => c.id !== clipId),
      projects: lib.projects.map((p) => ({ ...p, clipIds: p.clipIds.filter((id) => id !== clipId) })),
    }));
    editor.commit((s) => dropSlotsOf(s, new Set([clipId])));
  }

  closeProject(projectId: string): void {
    const { library, editor } = this.deps;
    const before = library.current();
    const closed = before.projects.find((p) => p.id === projectId);
    if (!closed) return;
    const remaining = before.projects
      .map((p) => (p.id === projectId ? (p.id === defaultProjectId ? { ...p, clipIds: [] } : null) : p))
      .filter((p): p is MaterialProject => p !== null);
    const orphans = new Set(closed.clipIds.filter((id) => !remaining.some((p) => p.clipIds.includes(id))));
    for (const clip of before.clips) {
      if (orphans.has(clip.id) && !clip.sourcePath && clip.previewUrl?.startsWith("blob:")) URL.revokeObjectURL(clip.previewUrl);
    }
    const wasActive = before.activeProjectId === projectId;
    library.commit((lib) => ({
      ...lib,
      clips: lib.clips.filter((clip) => !orphans.has(clip.id)),
      projects: remaining,
      activeProjectId: wasActive ? defaultProjectId : lib.activeProjectId,
    }));
    editor.commit((s) => {
      const next = dropSlotsOf(s, orphans);
      return wasActive ? { ...next, selectedSourceId: null } : next;
    });
  }

  async reveal(clip: MaterialClip): Promise<void> {
    const { notices, service } = this.deps;
    if (!this.deps.desktop) {
      notices.showNotice(texts.revealBrowser);
      return;
    }
    if (!clip.sourcePath) {
      notices.showNotice(texts.revealNoPath);
      return;
    }
    try {
      await service.revealInFinder(clip.sourcePath);
    } catch (error) {
      notices.showNotice(messageOf(error) ?? texts.revealFailed);
    }
  }
}
