// The left pane: the material library with its project tabs, import status, cards and the
// three import buttons, plus the sort menu, the help popover and the card context menu.

import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type MouseEvent as ReactMouseEvent, type PointerEvent as ReactPointerEvent } from "react";
import { formatClock } from "../collage/time";
import { wording } from "../platform/wording";
import { CheckGlyph, CrossGlyph, FilmGlyph, FolderGlyph, InfoGlyph, PhotosGlyph, PlusGlyph, ResetGlyph, SortGlyph } from "../ui/glyphs";
import { unreadableVideoText, type ImportProgress } from "./library-operations";
import { cardTooltips, sortClips, sortKeys, type SortDirection, type SortKey } from "./library-rules";
import type { MaterialClip, MaterialLibrary, MaterialProject } from "./material";
import { useThumbnailState } from "./thumbnails";

export type PanePopover = "help" | "sort" | null;

export interface LibraryPaneProps {
  library: MaterialLibrary;
  progress: ImportProgress | null;
  syncing: boolean;
  selectedSourceId: string | null;
  draggingSourceId: string | null;
  sortKey: SortKey;
  sortDirection: SortDirection;
  popover: PanePopover;
  onPopoverChange(popover: PanePopover): void;
  onSortChange(key: SortKey, direction: SortDirection): void;
  onSelectProject(projectId: string): void;
  onCloseProject(projectId: string): void;
  onRescan(): void;
  onAddFiles(): void;
  onImportFromPhotos(): void;
  onLinkFolder(): void;
  onCancelPhotos(): void;
  onSelectClip(clipId: string): void;
  onCardPointerDown(event: ReactPointerEvent<HTMLElement>, clip: MaterialClip): void;
  onRemoveClip(clipId: string): void;
  onReveal(clip: MaterialClip): void;
}

function progressMessage(progress: ImportProgress): string {
  switch (progress.stage) {
    case "importing":
      return `正在导入 ${progress.done} / ${progress.total}`;
    case "scanning":
      return "正在扫描文件夹…";
    case "photos":
      return wording.photosImportWaiting;
    case "preparing":
      return "正在读取素材…";
  }
}

/**
 * Whether a click is the second (or a later) click of a double-click. A × that removes its item
 * closes the list up and slides the next item's × under the pointer, where the double-click's
 * second click lands (both web engines count it as the second click, on whatever it hits); it
 * is no new removal. A keyboard activation counts 0.
 */
function isRepeatClick(event: ReactMouseEvent): boolean {
  return event.detail > 1;
}

/** Closes a popover on a press outside its anchor and on Escape. */
export function useDismiss(open: boolean, anchor: React.RefObject<HTMLElement | null>, close: () => void): void {
  useEffect(() => {
    if (!open) return;
    const onPointerDown = (event: PointerEvent) => {
      if (anchor.current && event.target instanceof Node && !anchor.current.contains(event.target)) close();
    };
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") close();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown);
    };
  }, [open, anchor, close]);
}

export function LibraryPane(props: LibraryPaneProps) {
  const { library, progress, syncing } = props;
  const active = library.projects.find((p) => p.id === library.activeProjectId) ?? library.projects[0];
  const byId = new Map(library.clips.map((clip) => [clip.id, clip]));
  const projectClips = active ? active.clipIds.map((id) => byId.get(id)).filter((c): c is MaterialClip => !!c) : [];
  const cards = sortClips(projectClips, props.sortKey, props.sortDirection);
  const tooltips = cardTooltips(cards);
  const busy = progress !== null;
  const canSync = !!active && active.kind === "folder" && !!active.folderPath;
  const [menu, setMenu] = useState<{ x: number; y: number; clip: MaterialClip } | null>(null);
  // Another tab shows its own cards from the top, not at the last tab's scroll offset.
  const list = useRef<HTMLDivElement>(null);
  const activeId = active?.id;
  useEffect(() => {
    if (list.current) list.current.scrollTop = 0;
  }, [activeId]);

  return (
    <>
      <div className="library-heading">
        <h2 className="panel-heading">素材</h2>
        <div className="library-heading-actions">
          {canSync && (
            <button
              type="button"
              className={syncing ? "context-help-button library-sync-button syncing" : "context-help-button library-sync-button"}
              aria-label="重新扫描文件夹，同步最新视频"
              title="重新扫描文件夹，同步最新视频"
              disabled={syncing || busy}
              onClick={props.onRescan}
            >
              <ResetGlyph size={14} />
            </button>
          )}
          <HelpButton {...props} />
          <SortButton {...props} />
        </div>
      </div>
      <ProjectTabs {...props} active={active} />
      {progress && <ImportStatus progress={progress} onCancel={props.onCancelPhotos} />}
      <div ref={list} className="clip-list material-library">
        {cards.length === 0 ? (
          <div className="library-empty">
            <FilmGlyph size={22} />
            <strong>这个项目还没有素材</strong>
            <span>{active?.kind === "folder" ? "文件夹里的最新视频会同步到这里。" : "添加素材后会显示在这里。"}</span>
            {canSync && (
              <button type="button" className="library-empty-rescan" disabled={syncing || busy} onClick={props.onRescan}>
                重新扫描文件夹
              </button>
            )}
          </div>
        ) : (
          cards.map((clip) => (
            <ClipCard
              key={clip.id}
              clip={clip}
              tooltip={tooltips.get(clip.id) ?? clip.name ?? ""}
              selected={clip.id === props.selectedSourceId}
              dragging={clip.id === props.draggingSourceId}
              onSelect={() => props.onSelectClip(clip.id)}
              onPointerDown={(event) => props.onCardPointerDown(event, clip)}
              onRemove={() => props.onRemoveClip(clip.id)}
              onContextMenu={(x, y) => setMenu({ x, y, clip })}
            />
          ))
        )}
      </div>
      <div className="import-buttons">
        <button type="button" className="import-button import-files" title="选择视频，或选择 Live Photo 原始照片及配对 MOV" disabled={busy} onClick={props.onAddFiles}>
          <PlusGlyph size={15} />
          <span>添加素材</span>
        </button>
        <button type="button" className="import-button" disabled={busy} onClick={props.onImportFromPhotos}>
          <PhotosGlyph size={15} />
          <span>从照片添加</span>
        </button>
        <button type="button" className="import-button" disabled={busy} onClick={props.onLinkFolder}>
          <FolderGlyph size={15} />
          <span>导入文件夹</span>
        </button>
      </div>
      {menu && (
        <ContextMenu
          {...menu}
          onClose={() => setMenu(null)}
          onReveal={() => props.onReveal(menu.clip)}
          onRemove={() => props.onRemoveClip(menu.clip.id)}
        />
      )}
    </>
  );
}

function HelpButton({ popover, onPopoverChange }: LibraryPaneProps) {
  const anchor = useRef<HTMLDivElement>(null);
  const open = popover === "help";
  useDismiss(open, anchor, () => onPopoverChange(null));
  return (
    <div className="popover-anchor" ref={anchor}>
      <button
        type="button"
        className="context-help-button"
        aria-label="查看素材库使用说明"
        aria-expanded={open}
        aria-controls="library-help-popover"
        onClick={() => onPopoverChange(open ? null : "help")}
      >
        <InfoGlyph size={14} />
      </button>
      {open && (
        <div id="library-help-popover" className="help-popover">
          <div className="help-entry">
            <strong>拖入画格</strong>
            <span>同一素材可以重复使用，每格分别选段；拖动时间线两侧手柄调节整体时长，最长 15 秒。</span>
          </div>
          <div className="help-entry">
            <strong>添加素材</strong>
            <span>选择视频，或同时选择 Live Photo 的原始照片和配对 MOV；文件导入只引用原文件。</span>
          </div>
        </div>
      )}
    </div>
  );
}

function SortButton({ popover, onPopoverChange, sortKey, sortDirection, onSortChange }: LibraryPaneProps) {
  const anchor = useRef<HTMLDivElement>(null);
  const open = popover === "sort";
  useDismiss(open, anchor, () => onPopoverChange(null));
  const label = sortKeys.find((k) => k.key === sortKey)?.label ?? "";
  return (
    <div className="popover-anchor" ref={anchor}>
      <button
        type="button"
        className="context-help-button"
        aria-label="素材排序"
        title={`排序：${label}`}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls="media-sort-menu"
        onClick={() => onPopoverChange(open ? null : "sort")}
      >
        <SortGlyph size={14} />
      </button>
      {open && (
        <div id="media-sort-menu" className="media-sort-menu" role="menu" aria-label="素材排序方式">
          {sortKeys.map(({ key, label: text }) => (
            <button
              key={key}
              type="button"
              role="menuitemradio"
              aria-checked={key === sortKey}
              className="sort-menu-item"
              onClick={() => {
                onSortChange(key, key === "name" ? "asc" : "desc");
                onPopoverChange(null);
              }}
            >
              <span>{text}</span>
              {key === sortKey && <CheckGlyph size={13} />}
            </button>
          ))}
          <div className="sort-menu-divider" role="separator" />
          <div role="group" aria-label="排序方向" className="sort-direction">
            {(["asc", "desc"] as const).map((direction) => (
              <button key={direction} type="button" aria-pressed={sortDirection === direction} onClick={() => onSortChange(sortKey, direction)}>
                {direction === "asc" ? "升序" : "降序"}
              </button>
            ))}
          </div>
        </div>
      )}
    </div>
  );
}

/** How far each edge of the strip fades: over the tab that edge cuts, at most 28 px; 0 at an edge that cuts none. */
function tabFades(strip: HTMLElement): { start: number; end: number } {
  const { left, right } = strip.getBoundingClientRect();
  let start = 0;
  let end = 0;
  for (const tab of strip.querySelectorAll<HTMLElement>(".media-project-tab")) {
    const box = tab.getBoundingClientRect();
    if (box.left < left - 0.5 && box.right > left + 0.5) start = Math.round(Math.min(28, box.right - left));
    if (box.left < right - 0.5 && box.right > right + 0.5) end = Math.round(Math.min(28, right - box.left));
  }
  return { start, end };
}

/**
 * Where one notch of a mouse wheel takes the tab strip: to the position that shows the next tab
 * beyond the current one (forward) or the one before it, within 0..`max`. `starts` are the
 * positions that show each tab, in order.
 */
export function tabStripWheelTarget(starts: readonly number[], scrollLeft: number, max: number, forward: boolean): number {
  if (forward) {
    const next = starts.find((start) => start > scrollLeft + 1);
    return Math.min(max, next ?? max);
  }
  const before = starts.filter((start) => start < scrollLeft - 1);
  return Math.max(0, before.length > 0 ? before[before.length - 1] : 0);
}

/** The strip's scroll padding: a tab scrolled to leaves that much of the one before it in view. */
function tabStripInset(strip: HTMLElement): number {
  return parseFloat(getComputedStyle(strip).scrollPaddingLeft) || 0;
}

// A wheel notch is about 100 px in Chromium and 53 in WebKitGTK; a touchpad sends many small
// steps, which add up to one move of the strip.
const wheelStepPx = 40;

function ProjectTabs({ library, active, onSelectProject, onCloseProject }: LibraryPaneProps & { active: MaterialProject | undefined }) {
  // A tab cut by either edge of the strip fades out there; a tab wholly in view is never faded,
  // so a fade covers at most the cut tab's visible part.
  const strip = useRef<HTMLDivElement>(null);
  const [fades, setFades] = useState({ start: 0, end: 0 });
  useEffect(() => {
    const element = strip.current;
    if (!element) return;
    const measure = () =>
      setFades((shown) => {
        const now = tabFades(element);
        return now.start === shown.start && now.end === shown.end ? shown : now;
      });
    measure();
    element.addEventListener("scroll", measure, { passive: true });
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(measure);
    observer?.observe(element);
    return () => {
      element.removeEventListener("scroll", measure);
      observer?.disconnect();
    };
  }, [library.projects]);
  // Tabs that do not fit (a narrow window, several folders) lie beyond the strip's edges: an
  // up-and-down mouse wheel, which would not scroll it sideways, moves it a tab at a time.
  // Sideways wheels and touchpads scroll it as they do any strip.
  useEffect(() => {
    const element = strip.current;
    if (!element) return;
    let pending = 0;
    const onWheel = (event: WheelEvent) => {
      const max = element.scrollWidth - element.clientWidth;
      if (max <= 1 || Math.abs(event.deltaX) >= Math.abs(event.deltaY)) return;
      const forward = event.deltaY > 0;
      if (forward ? element.scrollLeft >= max - 1 : element.scrollLeft <= 1) return;
      event.preventDefault();
      const unit = event.deltaMode === 1 ? 40 : event.deltaMode === 2 ? element.clientWidth : 1;
      if (Math.sign(pending) !== Math.sign(event.deltaY)) pending = 0;
      pending += event.deltaY * unit;
      if (Math.abs(pending) < wheelStepPx) return;
      pending = 0;
      const origin = element.getBoundingClientRect().left - element.scrollLeft + tabStripInset(element);
      const starts = Array.from(element.querySelectorAll<HTMLElement>(".media-project-tab"), (tab) => Math.max(0, tab.getBoundingClientRect().left - origin));
      element.scrollLeft = tabStripWheelTarget(starts, element.scrollLeft, max, forward);
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, []);
  // The active tab (a new folder's, or one chosen elsewhere) is brought fully into the strip;
  // one already in view stays where it is.
  const activeId = active?.id;
  useEffect(() => {
    const element = strip.current;
    const tab = element?.querySelector<HTMLElement>(".media-project-tab.selected");
    if (!element || !tab) return;
    const box = element.getBoundingClientRect();
    const shown = tab.getBoundingClientRect();
    if (shown.left >= box.left && shown.right <= box.right) return;
    element.scrollLeft += shown.left - box.left - tabStripInset(element);
  }, [activeId, library.projects]);
  return (
    <div
      ref={strip}
      className={fades.start > 0 || fades.end > 0 ? "media-project-tabs overflowing" : "media-project-tabs"}
      style={
        fades.start > 0 || fades.end > 0 ? ({ "--tab-fade-start": `${fades.start}px`, "--tab-fade-end": `${fades.end}px` } as CSSProperties) : undefined
      }
      role="tablist"
      aria-label="素材项目"
    >
      {library.projects.map((project) => {
        const selected = project.id === active?.id;
        return (
          <div key={project.id} className={selected ? "media-project-tab selected" : "media-project-tab"} title={project.folderPath || project.name}>
            <button type="button" role="tab" aria-selected={selected} className="media-project-select" onClick={() => onSelectProject(project.id)}>
              <span className="media-project-name">{project.name}</span>
              <span className="media-project-count">{project.clipIds.length}</span>
            </button>
            <button
              type="button"
              className="media-project-close"
              aria-label={`关闭项目 ${project.name}`}
              onClick={(event) => {
                if (!isRepeatClick(event)) onCloseProject(project.id);
              }}
            >
              <CrossGlyph size={11} />
            </button>
          </div>
        );
      })}
    </div>
  );
}

function ImportStatus({ progress, onCancel }: { progress: ImportProgress; onCancel(): void }) {
  const message = progressMessage(progress);
  const total = progress.stage === "importing" ? progress.total : 0;
  const done = progress.stage === "importing" ? progress.done : 0;
  const busy = progress.stage !== "importing" || done < total;
  return (
    <div className={busy ? "material-import-status is-busy" : "material-import-status"} title={progress.stage === "photos" ? wording.photosImportWaitingTitle : message}>
      <div
        className="import-track"
        role="progressbar"
        aria-label="素材导入进度"
        aria-valuemin={0}
        aria-valuemax={total}
        aria-valuenow={done}
        aria-valuetext={message}
      >
        <div className="import-track-fill" style={{ width: `${total > 0 ? (done / total) * 100 : 0}%` }} />
      </div>
      {busy && <span className="import-spinner" aria-hidden="true" />}
      <span role="status" className="import-message">
        {message}
      </span>
      {progress.stage === "photos" && (
        <button type="button" className="import-cancel" onClick={onCancel}>
          取消
        </button>
      )}
    </div>
  );
}

interface ClipCardProps {
  clip: MaterialClip;
  tooltip: string;
  selected: boolean;
  dragging: boolean;
  onSelect(): void;
  onPointerDown(event: ReactPointerEvent<HTMLElement>): void;
  onRemove(): void;
  onContextMenu(x: number, y: number): void;
}

function ClipCard({ clip, tooltip, selected, dragging, onSelect, onPointerDown, onRemove, onContextMenu }: ClipCardProps) {
  const element = useRef<HTMLDivElement>(null);
  const { picture, unreadable } = useThumbnailState(clip.previewUrl, element);
  const name = clip.name ?? "";
  const duration = formatClock(clip.durationMs ?? 0);
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      onSelect();
    }
  };
  let className = "clip-card";
  if (selected) className += " selected";
  if (dragging) className += " dragging";
  return (
    <div
      ref={element}
      className={className}
      role="button"
      tabIndex={0}
      title={tooltip}
      aria-pressed={selected}
      aria-label={`${name}，${duration}`}
      data-clip-id={clip.id}
      onKeyDown={onKeyDown}
      onPointerDown={(event) => {
        if (event.button !== 0 || (event.target instanceof Element && event.target.closest("button"))) return;
        onPointerDown(event);
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        onContextMenu(event.clientX, event.clientY);
      }}
    >
      <div className="clip-thumb">
        {picture ? <img className="clip-thumb-image" src={picture} alt="" draggable={false} /> : <span className="clip-thumb-placeholder" aria-hidden="true" />}
        {clip.kind === "livePhoto" && <span className="live-badge">LIVE</span>}
      </div>
      <div className="clip-text">
        <strong className="clip-name">{name}</strong>
        {unreadable ? (
          <span className="clip-meta clip-unreadable">{unreadableVideoText}</span>
        ) : (
          <span className="clip-meta">
            {duration} · {clip.width ?? 0}×{clip.height ?? 0}
          </span>
        )}
      </div>
      <button
        type="button"
        className="clip-remove"
        aria-label={`移除 ${name}`}
        onClick={(event) => {
          if (!isRepeatClick(event)) onRemove();
        }}
      >
        <CrossGlyph size={12} />
      </button>
    </div>
  );
}

function ContextMenu({ x, y, onClose, onReveal, onRemove }: { x: number; y: number; onClose(): void; onReveal(): void; onRemove(): void }) {
  useEffect(() => {
    const close = () => onClose();
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    // Added on the next task so the opening secondary click does not close it at once.
    const timer = window.setTimeout(() => {
      window.addEventListener("click", close);
      window.addEventListener("contextmenu", close, true);
    }, 0);
    window.addEventListener("scroll", close, true);
    window.addEventListener("keydown", onKey);
    return () => {
      window.clearTimeout(timer);
      window.removeEventListener("click", close);
      window.removeEventListener("contextmenu", close, true);
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [onClose]);
  const left = Math.min(x, window.innerWidth - 178);
  const top = Math.min(y, window.innerHeight - 93);
  return (
    <div
      className="material-context-menu library-context-menu"
      role="menu"
      style={{ left, top }}
      onContextMenu={(event) => {
        event.preventDefault();
      }}
    >
      <button type="button" role="menuitem" className="context-menu-item" onClick={() => { onClose(); onReveal(); }}>
        <FolderGlyph size={14} />
        <span>{wording.revealInFileManager}</span>
      </button>
      <button type="button" role="menuitem" className="context-menu-item danger" onClick={() => { onClose(); onRemove(); }}>
        <CrossGlyph size={14} />
        <span>从素材库移除</span>
      </button>
    </div>
  );
}
