// A library card dragged into a cell of the stage: a press selects the card, a move of 9 px or
// more starts the drag with a ghost under the pointer, and a release over a cell places the clip
// there (over the stage, the keyboard goes to the stage). Escape or a cancelled pointer ends it
// without a change.

import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import type { NoticeActions } from "../frame/toasts";
import type { MaterialClip, MaterialLibrary } from "../library/material";
import { thumbnails } from "../library/thumbnails";
import type { Store } from "../platform/committed-state";
import { releaseWhenDetached } from "../platform/media-elements";
import { assignClip, type EditorState } from "./editor-state";

interface PendingSourceDrag {
  pointerId: number;
  materialId: string;
  startX: number;
  startY: number;
  active: boolean;
}

export interface SourceDrag {
  materialId: string;
  name: string;
  previewUrl?: string;
  /** The card's own picture, when it has one. */
  picture?: string;
  x: number;
  y: number;
  overSlotId: string | null;
}

/** The stage cell under a point of the window, by its slot id. */
export function slotIdAt(x: number, y: number): string | null {
  const element = document.elementFromPoint(x, y);
  const cell = element?.closest("[data-collage-slot-id]");
  return cell?.getAttribute("data-collage-slot-id") ?? null;
}

/** The stage under a point of the window. */
function stageAt(x: number, y: number): HTMLElement | null {
  return document.elementFromPoint(x, y)?.closest<HTMLElement>(".preview-stage") ?? null;
}

export function useCardDrag({ editor, library, notices, newId }: { editor: Store<EditorState>; library: Store<MaterialLibrary>; notices: NoticeActions; newId(): string }) {
  const [pendingDrag, setPendingDrag] = useState<PendingSourceDrag | null>(null);
  const [sourceDrag, setSourceDrag] = useState<SourceDrag | null>(null);
  // Set from the press on: the shell's file-drop events of this drag are not file drops.
  const pointerDragging = useRef(false);

  const clear = useCallback(() => {
    setPendingDrag(null);
    setSourceDrag(null);
    pointerDragging.current = false;
  }, []);

  const onCardPointerDown = (event: ReactPointerEvent<HTMLElement>, clip: MaterialClip) => {
    pointerDragging.current = true;
    setPendingDrag({ pointerId: event.pointerId, materialId: clip.id, startX: event.clientX, startY: event.clientY, active: false });
    event.currentTarget.setPointerCapture?.(event.pointerId);
    editor.commit((s) => ({ ...s, selectedSourceId: clip.id, selectedSlotId: null }));
  };

  useEffect(() => {
    if (!pendingDrag) return;
    const onMove = (event: PointerEvent) => {
      if (event.pointerId !== pendingDrag.pointerId) return;
      if (!pendingDrag.active && Math.hypot(event.clientX - pendingDrag.startX, event.clientY - pendingDrag.startY) < 9) return;
      if (!pendingDrag.active) setPendingDrag({ ...pendingDrag, active: true });
      const clip = library.current().clips.find((c) => c.id === pendingDrag.materialId);
      setSourceDrag({
        materialId: pendingDrag.materialId,
        name: clip?.name ?? "",
        previewUrl: clip?.previewUrl,
        picture: clip?.previewUrl ? thumbnails.cached(clip.previewUrl) : undefined,
        x: event.clientX,
        y: event.clientY,
        overSlotId: slotIdAt(event.clientX, event.clientY),
      });
    };
    const onUp = (event: PointerEvent) => {
      if (event.pointerId !== pendingDrag.pointerId) return;
      // The release decides by its own distance: a move and a release that arrive together
      // (the web view hands over pointer moves once a frame) reach this listener before the
      // move's state change has been rendered.
      const moved = pendingDrag.active || Math.hypot(event.clientX - pendingDrag.startX, event.clientY - pendingDrag.startY) >= 9;
      const slotId = moved ? slotIdAt(event.clientX, event.clientY) : null;
      if (slotId) {
        const clip = library.current().clips.find((c) => c.id === pendingDrag.materialId);
        editor.commit((s) => assignClip(s, slotId, clip, newId));
        notices.clearNotice();
      }
      // A card let go over the stage hands the keyboard to the stage itself, as a press on the
      // stage does: the press that began the drag left it on the card, where Space selects the
      // card instead of playing.
      if (moved) stageAt(event.clientX, event.clientY)?.focus({ preventScroll: true });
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
  }, [pendingDrag, editor, library, notices, newId, clear]);

  return { sourceDrag, pointerDragging, onCardPointerDown, clear };
}

/**
 * The card's ghost under the pointer, saying whether a release would place it. It shows the
 * card's own picture: a video element made for the drag shows black until its decoder has a
 * frame, which for an HEVC clip on a busy machine outlasts the drag. A card without a picture
 * yet gets the muted video.
 */
export function CardDragGhost({ drag }: { drag: SourceDrag }) {
  return (
    <div className={drag.overSlotId ? "source-drag-ghost card-drag-ghost over-target" : "source-drag-ghost card-drag-ghost"} style={{ left: drag.x + 15, top: drag.y - 29 }}>
      {drag.picture ? (
        <img className="ghost-video" src={drag.picture} alt="" draggable={false} />
      ) : (
        drag.previewUrl && (
          <video className="ghost-video" src={drag.previewUrl} muted preload="metadata" crossOrigin="anonymous" ref={(el) => (el ? releaseWhenDetached(el) : undefined)} />
        )
      )}
      <span className="ghost-text">
        <strong>{drag.name}</strong>
        <span>{drag.overSlotId ? "松开，放入此画面格" : "拖到中间的画面格"}</span>
      </span>
      <span className="ghost-badge">{drag.overSlotId ? "✓" : "+"}</span>
    </div>
  );
}
