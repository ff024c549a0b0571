// The library's work that runs by itself in desktop mode: the folder rescans at start-up and on
// a switch of tabs, the creation times the "创建时间" order needs, and the files dropped onto the
// window (imported, or a picture dropped on a filled cell made that cell's cover).

import { useEffect, type RefObject } from "react";
import { assignCoverPhoto } from "../collage/cover-photo";
import { slotIdAt } from "../collage/card-drag";
import { currentTemplate, type EditorState } from "../collage/editor-state";
import { imageFilePattern, videoFilePattern } from "../collage/time";
import type { NoticeActions } from "../frame/toasts";
import type { Store } from "../platform/committed-state";
import { onFileDrop, toAssetUrl } from "../platform/shell";
import { mediaService } from "../service/media-service";
import { folderRescanSpacingMs, type LibraryOperations } from "./library-operations";
import type { SortKey } from "./library-rules";
import type { MaterialLibrary } from "./material";

export interface LibraryUpkeepInput {
  desktop: boolean;
  splashHidden: boolean;
  ops: LibraryOperations;
  library: Store<MaterialLibrary>;
  libraryValue: MaterialLibrary;
  editor: Store<EditorState>;
  notices: NoticeActions;
  sortKey: SortKey;
  /** Set while a library card is dragged: the shell's drop events then are not file drops. */
  cardDragging: RefObject<boolean>;
  setFileDragging(dragging: boolean): void;
}

export function useLibraryUpkeep({ desktop, splashHidden, ops, library, libraryValue, editor, notices, sortKey, cardDragging, setFileDragging }: LibraryUpkeepInput) {
  useEffect(() => {
    if (!desktop) return;
    const lib = library.current();
    const active = lib.projects.find((p) => p.id === lib.activeProjectId);
    if (active?.kind === "folder" && active.folderPath) void ops.rescanFolderProjects([active], true);
    // Files dropped onto the window (the shell's own event, with absolute paths).
    return onFileDrop((dropped, event) => {
      if (cardDragging.current) return;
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
  }, [desktop, editor, library, notices, ops, cardDragging, setFileDragging]);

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
}
