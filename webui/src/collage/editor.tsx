// The editor: the window's working area under the title bar. It owns the collage's page state
// (settings, slots, selections, timing) and the library's transient state (import progress,
// sort, popovers, the card drag), runs the library's start-up work and wires the library pane,
// the canvas stage and the settings panel together.
//
// Later parts of the editor (timeline, key frame, export) read and change the same
// `EditorState` through `editor.commit`.

import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import type { TitleBarStatus } from "../frame/title-bar";
import type { NoticeActions } from "../frame/toasts";
import { readChosenFiles } from "../library/browser-import";
import { LibraryOperations, type ImportProgress } from "../library/library-operations";
import { LibraryPane, type PanePopover } from "../library/library-pane";
import type { SortDirection, SortKey } from "../library/library-rules";
import { defaultProjectId, type MaterialClip, type MaterialLibrary } from "../library/material";
import { useCommittedState, type Committed } from "../platform/committed-state";
import { onFileDrop, openDialog, toAssetUrl } from "../platform/shell";
import { mediaService } from "../service/media-service";
import { PlusGlyph } from "../ui/glyphs";
import { assignCoverPhoto, clearCoverPhoto } from "./cover-photo";
import {
  assignClip,
  canReset,
  canvasSize,
  clampScale,
  clearSlot,
  currentTemplate,
  initialEditorState,
  isExportReady,
  projectSummary,
  resetCollage,
  selectedClipForSettings,
  slotClips,
  stageCoverTimeMs,
  updateSlot,
  type CanvasSettings,
  type EditorState,
} from "./editor-state";
import { useExportFlow } from "./export-flow";
import { KeyFrameControl } from "./key-frame-control";
import { PreviewStage } from "./preview-stage";
import { EmptyTimelinePanel, TimelinePanel } from "./timeline-panel";
import { applyTimelineChange, setKeyFrame } from "./timeline-rules";
import { SettingsPanel } from "./settings-panel";
import { clampRatio, sourceRatio, type ExportQuality } from "./templates";
import { imageFilePattern, videoFilePattern } from "./time";
import { folderRescanSpacingMs } from "../library/library-operations";

interface PendingSourceDrag {
  pointerId: number;
  materialId: string;
  startX: number;
  startY: number;
  active: boolean;
}

interface SourceDrag {
  materialId: string;
  name: string;
  previewUrl?: string;
  x: number;
  y: number;
  overSlotId: string | null;
}

export interface EditorProps {
  desktop: boolean;
  library: Committed<MaterialLibrary>;
  splashHidden: boolean;
  notices: NoticeActions;
  /** A first-run guide button that asks for files or a folder. */
  guideAction: { kind: "files" | "folder"; serial: number } | null;
  renderTitleBar(status: TitleBarStatus, onReset: () => void, onExport: () => void): ReactNode;
  children?: ReactNode;
}

const newId = () => crypto.randomUUID();

function slotIdAt(x: number, y: number): string | null {
  const element = document.elementFromPoint(x, y);
  const cell = element?.closest("[data-collage-slot-id]");
  return cell?.getAttribute("data-collage-slot-id") ?? null;
}

export function Editor({ desktop, library: libraryState, splashHidden, notices, guideAction, renderTitleBar, children }: EditorProps) {
  const editorState = useCommittedState(initialEditorState);
  const state = editorState.value;
  const editor = editorState.store;
  const library = libraryState.store;
  const libraryValue = libraryState.value;
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [sortKey, setSortKey] = useState<SortKey>("importedAt");
  const [sortDirection, setSortDirection] = useState<SortDirection>("desc");
  const [popover, setPopover] = useState<PanePopover | "template-help">(null);
  const [fileDragging, setFileDragging] = useState(false);
  const [pendingDrag, setPendingDrag] = useState<PendingSourceDrag | null>(null);
  const [sourceDrag, setSourceDrag] = useState<SourceDrag | null>(null);
  const sourcePointerDrag = useRef(false);
  const browserFiles = useRef<HTMLInputElement>(null);
  const browserCover = useRef<HTMLInputElement>(null);
  const browserCoverSlot = useRef<string | null>(null);

  const deps = {
    desktop,
    service: mediaService,
    library,
    editor,
    notices,
    setProgress,
    setSyncing,
    newId,
    now: () => Date.now(),
  };
  const opsRef = useRef<LibraryOperations | null>(null);
  if (!opsRef.current) opsRef.current = new LibraryOperations(deps);
  opsRef.current.setDeps(deps);
  const ops = opsRef.current;

  const openBrowserChooser = useCallback(() => browserFiles.current?.click(), []);
  const addFiles = useCallback(() => void ops.addFiles(openBrowserChooser), [ops, openBrowserChooser]);
  const linkFolder = useCallback(() => void ops.linkFolder(), [ops]);

  // ---- start-up work of the library ------------------------------------------------------

  useEffect(() => {
    if (!desktop) return;
    const lib = library.current();
    const active = lib.projects.find((p) => p.id === lib.activeProjectId);
    if (active?.kind === "folder" && active.folderPath) void ops.rescanFolderProjects([active], true);
    // Files dropped onto the window (the shell's own event, with absolute paths).
    return onFileDrop((dropped, event) => {
      if (sourcePointerDrag.current) return;
      // Only absolute paths reach the service; a bare name would be read relative to wherever
      // the service happens to run.
      const paths = dropped.filter((p) => p.startsWith("/"));
      if (event.kind === "leave") {
        setFileDragging(false);
        return;
      }
      if (paths.length === 0) return;
      if (event.kind !== "drop") {
        setFileDragging(true);
        return;
      }
      setFileDragging(false);
      // A picture dropped onto a filled cell becomes that cell's cover, wherever the selection is.
      const slotId = event.x !== undefined && event.y !== undefined ? slotIdAt(event.x, event.y) : null;
      if (slotId && !paths.some((p) => videoFilePattern.test(p))) {
        const picture = paths.find((p) => imageFilePattern.test(p));
        if (picture && editor.current().slotAssignments[slotId] && currentTemplate(editor.current()).slots.some((s) => s.id === slotId)) {
          editor.commit((s) => ({ ...assignCoverPhoto(s, slotId, picture, toAssetUrl(picture)), selectedSlotId: slotId }));
          notices.showNotice("已将所选图片设为当前画格封面");
          return;
        }
        if (picture) {
          editor.commit((s) => ({ ...s, selectedSlotId: null }));
        }
      }
      void ops.importPaths(paths);
    });
  }, [desktop, editor, library, notices, ops]);

  useEffect(() => {
    if (!desktop || !splashHidden || ops.startupPassDone) return;
    ops.startupPassDone = true;
    void ops.rescanFolderProjects(library.current().projects, true);
  }, [desktop, splashHidden, library, ops]);

  // Switching to a folder tab (or a change of the tabs) rescans it, at most every 3 s.
  const tabsKey = `${libraryValue.activeProjectId}|${libraryValue.projects.map((p) => p.id).join(",")}`;
  useEffect(() => {
    if (!desktop) return;
    const lib = library.current();
    const active = lib.projects.find((p) => p.id === lib.activeProjectId);
    if (!active?.folderPath) return;
    const last = ops.lastRescanStart.get(active.id);
    if (last !== undefined && Date.now() - last < folderRescanSpacingMs) return;
    void ops.rescanFolderProjects([active], true);
  }, [desktop, tabsKey, library, ops]);

  useEffect(() => {
    if (!guideAction) return;
    if (guideAction.kind === "files") addFiles();
    else linkFolder();
  }, [guideAction, addFiles, linkFolder]);

  // Creation times for the "创建时间" order, asked for clips that never had one.
  const clipsKey = libraryValue.clips.map((c) => c.id + (c.createdAtMs === undefined ? "?" : "")).join(",");
  useEffect(() => {
    if (!desktop || sortKey !== "createdAt") return;
    const missing = library.current().clips.filter((c) => c.createdAtMs === undefined && c.sourcePath);
    if (missing.length === 0) return;
    let current = true;
    void Promise.all(missing.map((c) => mediaService.fileCreationTime(c.sourcePath).catch(() => null))).then((answers) => {
      if (!current) return;
      const byId = new Map(missing.map((c, i) => [c.id, answers[i]]));
      library.commit((lib) => ({
        ...lib,
        clips: lib.clips.map((c) => (byId.has(c.id) && c.createdAtMs === undefined ? { ...c, createdAtMs: byId.get(c.id) ?? null } : c)),
      }));
    });
    return () => {
      current = false;
    };
  }, [desktop, sortKey, clipsKey, library]);

  // ---- derived values ----------------------------------------------------------------------

  const template = currentTemplate(state);
  const clips = slotClips(state);
  const size = canvasSize(state);
  const selectedForSettings = selectedClipForSettings(state, libraryValue.clips);
  const selectedRatio = sourceRatio(selectedForSettings);

  // While the ratio is custom it follows the selected clip's own ratio.
  const ratioFollow = `${selectedForSettings?.id ?? ""}:${selectedForSettings?.width ?? ""}x${selectedForSettings?.height ?? ""}`;
  const custom = state.settings.aspectRatio === "custom";
  const firstFollow = useRef(true);
  useEffect(() => {
    if (firstFollow.current) {
      firstFollow.current = false;
      return;
    }
    if (custom) editor.commit((s) => ({ ...s, settings: { ...s.settings, customRatio: selectedRatio } }));
    // selectedRatio follows ratioFollow
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ratioFollow, editor]);

  const timelineSlot = state.selectedSlotId && template.slots.some((slot) => slot.id === state.selectedSlotId) ? state.selectedSlotId : null;
  const timelineClip = timelineSlot ? (state.slotAssignments[timelineSlot] ?? null) : null;
  const setQuality = useCallback((quality: ExportQuality) => editor.commit((s) => (s.settings.quality === quality ? s : { ...s, settings: { ...s.settings, quality } })), [editor]);
  const exportFlow = useExportFlow({ desktop, current: editor.current, state, service: mediaService, notices, onQualityChange: setQuality });

  const status: TitleBarStatus = { ready: isExportReady(state, desktop), summary: projectSummary(state), canReset: canReset(state) };

  const reset = useCallback(() => {
    editor.commit(resetCollage);
    setPendingDrag(null);
    setSourceDrag(null);
    sourcePointerDrag.current = false;
    notices.clearNotice();
  }, [editor, notices]);

  // ---- card drag into the stage ------------------------------------------------------------

  const onCardPointerDown = (event: ReactPointerEvent<HTMLElement>, clip: MaterialClip) => {
    sourcePointerDrag.current = true;
    setPendingDrag({ pointerId: event.pointerId, materialId: clip.id, startX: event.clientX, startY: event.clientY, active: false });
    event.currentTarget.setPointerCapture?.(event.pointerId);
    editor.commit((s) => ({ ...s, selectedSourceId: clip.id, selectedSlotId: null }));
  };

  useEffect(() => {
    if (!pendingDrag) return;
    const clear = () => {
      setPendingDrag(null);
      setSourceDrag(null);
      sourcePointerDrag.current = false;
    };
    const onMove = (event: PointerEvent) => {
      if (event.pointerId !== pendingDrag.pointerId) return;
      if (!pendingDrag.active && Math.hypot(event.clientX - pendingDrag.startX, event.clientY - pendingDrag.startY) < 9) return;
      if (!pendingDrag.active) setPendingDrag({ ...pendingDrag, active: true });
      const clip = library.current().clips.find((c) => c.id === pendingDrag.materialId);
      setSourceDrag({
        materialId: pendingDrag.materialId,
        name: clip?.name ?? "",
        previewUrl: clip?.previewUrl,
        x: event.clientX,
        y: event.clientY,
        overSlotId: slotIdAt(event.clientX, event.clientY),
      });
    };
    const onUp = (event: PointerEvent) => {
      if (event.pointerId !== pendingDrag.pointerId) return;
      const slotId = pendingDrag.active ? slotIdAt(event.clientX, event.clientY) : null;
      if (slotId) {
        const clip = library.current().clips.find((c) => c.id === pendingDrag.materialId);
        editor.commit((s) => assignClip(s, slotId, clip, newId));
        notices.clearNotice();
      }
      clear();
    };
    const onCancel = (event: PointerEvent) => {
      if (event.pointerId === pendingDrag.pointerId) clear();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") clear();
    };
    window.addEventListener("pointermove", onMove);
    window.addEventListener("pointerup", onUp);
    window.addEventListener("pointercancel", onCancel);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointermove", onMove);
      window.removeEventListener("pointerup", onUp);
      window.removeEventListener("pointercancel", onCancel);
      window.removeEventListener("keydown", onKey);
    };
  }, [pendingDrag, editor, library, notices]);

  // ---- slot callbacks ------------------------------------------------------------------------

  const change = editor.commit;
  const stageCallbacks = useMemo(
    () => ({
      onSelectSlot: (slotId: string | null) => change((s) => ({ ...s, selectedSlotId: slotId })),
      onDropSource: (slotId: string, clipId: string) => {
        change((s) => assignClip(s, slotId, library.current().clips.find((c) => c.id === clipId), newId));
        notices.clearNotice();
      },
      onClearSlot: (slotId: string) => change((s) => clearSlot(s, slotId)),
      onCropChange: (slotId: string, x: number, y: number) =>
        change((s) => updateSlot(s, slotId, (c) => ({ ...c, crop: { ...c.crop, normalizedCenterX: x, normalizedCenterY: y } }))),
      onScaleChange: (slotId: string, scale: number) =>
        change((s) => updateSlot(s, slotId, (c) => ({ ...c, crop: { ...c.crop, scale: clampScale(scale) } }))),
      onAudioEnabledChange: (slotId: string, enabled: boolean) => change((s) => updateSlot(s, slotId, (c) => ({ ...c, audioEnabled: enabled }))),
      onReplaceCoverPhoto: (slotId: string) => {
        if (!desktop) {
          browserCoverSlot.current = slotId;
          browserCover.current?.click();
          return;
        }
        openDialog({ multiple: false, filters: [{ name: "图片", extensions: ["heic", "heif", "jpg", "jpeg", "png", "webp"] }] })
          .then((chosen) => {
            const path = chosen?.[0];
            if (path) change((s) => assignCoverPhoto(s, slotId, path, toAssetUrl(path)));
          })
          .catch(() => {});
      },
      onClearCoverPhoto: (slotId: string) => change((s) => clearCoverPhoto(s, slotId)),
      onDropCoverPhoto: (slotId: string, file: File) => {
        // Browser mode only: a dropped File carries a name, never a path the service could use.
        const path = (file as File & { path?: unknown }).path;
        change((s) => assignCoverPhoto(s, slotId, typeof path === "string" && path ? path : file.name, URL.createObjectURL(file)));
      },
      onCoverTimeChange: (ms: number) => change((s) => setKeyFrame(s, ms)),
    }),
    [change, desktop, library, notices],
  );

  const changeSettings = useCallback((f: (s: CanvasSettings) => CanvasSettings) => change((s) => ({ ...s, settings: f(s.settings) })), [change]);
  const setTemplateHelp = useCallback((open: boolean) => setPopover(open ? "template-help" : null), []);

  let appClass = "app";
  if (sourceDrag) appClass += " source-dragging";
  if (fileDragging) appClass += " is-dragging";

  return (
    <main className={appClass}>
      <div className="noise" aria-hidden="true" />
      {renderTitleBar(status, reset, exportFlow.openExport)}
      <div className="workspace has-timeline">
        <aside className="left-panel">
          <LibraryPane
            library={libraryValue}
            progress={progress}
            syncing={syncing}
            selectedSourceId={state.selectedSourceId}
            draggingSourceId={sourceDrag?.materialId ?? null}
            sortKey={sortKey}
            sortDirection={sortDirection}
            popover={popover === "template-help" ? null : popover}
            onPopoverChange={setPopover}
            onSortChange={(key, direction) => {
              setSortKey(key);
              setSortDirection(direction);
            }}
            onSelectProject={(id) => {
              library.commit((lib) => ({ ...lib, activeProjectId: id }));
              change((s) => ({ ...s, selectedSourceId: null }));
            }}
            onCloseProject={(id) => ops.closeProject(id)}
            onRescan={() => {
              const lib = library.current();
              const active = lib.projects.find((p) => p.id === lib.activeProjectId);
              if (active) void ops.rescanFolderProjects([active], false);
            }}
            onAddFiles={addFiles}
            onImportFromPhotos={() => void ops.importFromPhotos()}
            onLinkFolder={linkFolder}
            onCancelPhotos={() => ops.cancelPhotosImport()}
            onSelectClip={(id) => change((s) => ({ ...s, selectedSourceId: id, selectedSlotId: null }))}
            onCardPointerDown={onCardPointerDown}
            onRemoveClip={(id) => ops.removeClip(id)}
            onReveal={(clip) => void ops.reveal(clip)}
          />
        </aside>
        <section className="center-panel">
          <PreviewStage
            clips={clips}
            template={template}
            canvasWidth={size.width}
            canvasHeight={size.height}
            selectedSlotId={state.selectedSlotId}
            selectedSourceId={state.selectedSourceId}
            pointerDropTargetSlotId={sourceDrag?.overSlotId ?? null}
            isSourceDragging={!!sourceDrag}
            isTimelineEditing={state.isTimelineEditing}
            isExportOpen={exportFlow.open}
            coverTimeMs={stageCoverTimeMs(state)}
            outputDurationMs={state.outputDurationMs}
            customRatio={state.settings.customRatio}
            desktop={desktop}
            onCanvasRatioChange={custom ? (ratio) => change((s) => ({ ...s, settings: { ...s.settings, customRatio: clampRatio(ratio) } })) : undefined}
            {...stageCallbacks}
            renderKeyFrameControl={(props) => <KeyFrameControl {...props} />}
          />
        </section>
        <aside className="right-panel">
          <SettingsPanel
            settings={state.settings}
            output={size}
            selectedRatio={selectedRatio}
            hasSelectedClip={!!selectedForSettings}
            helpOpen={popover === "template-help"}
            onHelpOpenChange={setTemplateHelp}
            onChange={changeSettings}
            onTemplateChange={(id) => change((s) => ({ ...s, settings: { ...s.settings, templateId: id }, selectedSlotId: null }))}
          />
        </aside>
        {timelineClip ? (
          <TimelinePanel
            key={timelineClip.id}
            clip={timelineClip}
            outputDurationMs={state.outputDurationMs}
            onChange={(start, duration, edge) => change((s) => applyTimelineChange(s, timelineClip.targetSlotId, start, duration, edge))}
            onEditingChange={(editing) => change((s) => (s.isTimelineEditing === editing ? s : { ...s, isTimelineEditing: editing }))}
          />
        ) : (
          <EmptyTimelinePanel />
        )}
      </div>
      {fileDragging && (
        <div className="file-drop-overlay" aria-hidden="true">
          <PlusGlyph size={50} />
          <strong>放下视频，加入素材库</strong>
          <span>使用原文件，可一次添加多段视频</span>
        </div>
      )}
      {sourceDrag && (
        <div className={sourceDrag.overSlotId ? "source-drag-ghost card-drag-ghost over-target" : "source-drag-ghost card-drag-ghost"} style={{ left: sourceDrag.x + 15, top: sourceDrag.y - 29 }}>
          {sourceDrag.previewUrl && <video className="ghost-video" src={sourceDrag.previewUrl} muted preload="metadata" crossOrigin="anonymous" />}
          <span className="ghost-text">
            <strong>{sourceDrag.name}</strong>
            <span>{sourceDrag.overSlotId ? "松开，放入此画面格" : "拖到中间的画面格"}</span>
          </span>
          <span className="ghost-badge">{sourceDrag.overSlotId ? "✓" : "+"}</span>
        </div>
      )}
      <input
        ref={browserFiles}
        type="file"
        hidden
        multiple
        accept="video/quicktime,video/mp4,.m4v"
        onChange={(event) => {
          const files = [...(event.target.files ?? [])];
          event.target.value = "";
          void readChosenFiles(files, newId, notices.showNotice).then((added) => {
            if (added.length === 0) return;
            library.commit((lib) => ({
              ...lib,
              clips: [...lib.clips, ...added],
              projects: lib.projects.map((p) => (p.id === defaultProjectId ? { ...p, clipIds: [...p.clipIds, ...added.map((c) => c.id).filter((id) => !p.clipIds.includes(id))] } : p)),
              activeProjectId: defaultProjectId,
            }));
            change((s) => ({ ...s, selectedSourceId: added[0].id }));
          });
        }}
      />
      <input
        ref={browserCover}
        type="file"
        hidden
        accept=".heic,.heif,.jpg,.jpeg,.png,.webp,image/*"
        onChange={(event) => {
          const file = event.target.files?.[0];
          const slotId = browserCoverSlot.current;
          event.target.value = "";
          if (file && slotId) stageCallbacks.onDropCoverPhoto(slotId, file);
        }}
      />
      {exportFlow.element}
      {children}
    </main>
  );
}

export type { EditorState };
