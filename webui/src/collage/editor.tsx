// The editor: the window's working area under the title bar. It owns the collage's page state
// (settings, slots, selections, timing) and the library's transient state (import progress,
// sort, popovers, the card drag), and wires the library pane, the canvas stage and the settings
// panel together. The library's own upkeep (rescans, creation times, files dropped on the
// window) is `useLibraryUpkeep`'s, the card dragged into a cell `useCardDrag`'s.
//
// Later parts of the editor (timeline, key frame, export) read and change the same
// `EditorState` through `editor.commit`.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { NoiseTexture } from "../frame/noise-texture";
import type { TitleBarStatus } from "../frame/title-bar";
import type { NoticeActions } from "../frame/toasts";
import { readChosenFiles } from "../library/browser-import";
import { LibraryOperations, type ImportProgress } from "../library/library-operations";
import { LibraryPane, type PanePopover } from "../library/library-pane";
import type { SortDirection, SortKey } from "../library/library-rules";
import { useLibraryUpkeep } from "../library/library-upkeep";
import { defaultProjectId, type MaterialLibrary } from "../library/material";
import { useCommittedState, type Committed } from "../platform/committed-state";
import { openDialog, toAssetUrl } from "../platform/shell";
import { mediaService } from "../service/media-service";
import { PlusGlyph } from "../ui/glyphs";
import { CardDragGhost, useCardDrag } from "./card-drag";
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

  const cardDrag = useCardDrag({ editor, library, notices, newId });
  const { sourceDrag, clear: clearCardDrag } = cardDrag;
  useLibraryUpkeep({ desktop, splashHidden, ops, library, libraryValue, editor, notices, sortKey, cardDragging: cardDrag.pointerDragging, setFileDragging });

  useEffect(() => {
    if (!guideAction) return;
    if (guideAction.kind === "files") addFiles();
    else linkFolder();
  }, [guideAction, addFiles, linkFolder]);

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
    clearCardDrag();
    notices.clearNotice();
  }, [editor, notices, clearCardDrag]);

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
      <NoiseTexture />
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
            onCardPointerDown={cardDrag.onCardPointerDown}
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
      {sourceDrag && <CardDragGhost drag={sourceDrag} />}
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
