// Framing a clip in its cell by pointer: a press on a filled cell selects it and a drag pans its
// crop; Ctrl (or Command) with the wheel zooms the cell under the pointer. A press on an empty
// cell places the selected library clip there. A drag changes the crop at most once per
// animation frame, and its release applies where the pointer was let go.

import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import { clampScale, type SlotClip } from "./editor-state";
import { dragCrop, type SlotLayout } from "./playback";
import { useFrameCoalescer } from "./pointer-frames";
import type { TemplateSlot } from "./templates";

interface CropDrag {
  slotId: string;
  pointerId: number;
  startX: number;
  startY: number;
  centerX: number;
  centerY: number;
  pressX: number;
  pressY: number;
  /** The newest pointer position, applied on the next frame. */
  clientX: number;
  clientY: number;
  /** The centre last sent. */
  lastX: number;
  lastY: number;
}

export interface CropGesturesInput {
  canvasRef: RefObject<HTMLDivElement | null>;
  clips: ReadonlyArray<SlotClip | null>;
  slots: readonly TemplateSlot[];
  selectedSourceId: string | null;
  /** Where the clip lies in its cell now. */
  layoutOf(slot: TemplateSlot, clip: SlotClip): SlotLayout;
  onSelectSlot(slotId: string | null): void;
  onDropSource(slotId: string, clipId: string): void;
  onCropChange(slotId: string, x: number, y: number): void;
  onScaleChange(slotId: string, scale: number): void;
}

function slotAt(slots: readonly TemplateSlot[], fx: number, fy: number): TemplateSlot | undefined {
  return slots.find((s) => fx >= s.x && fx <= s.x + s.width && fy >= s.y && fy <= s.y + s.height);
}

export function useCropGestures(input: CropGesturesInput) {
  const { canvasRef, clips, slots } = input;
  const drag = useRef<CropDrag | null>(null);
  const [dragging, setDragging] = useState(false);
  const pointerFrames = useFrameCoalescer();

  const canvasFraction = (clientX: number, clientY: number) => {
    const rect = canvasRef.current?.getBoundingClientRect();
    if (!rect || rect.width === 0 || rect.height === 0) return undefined;
    return { fx: (clientX - rect.left) / rect.width, fy: (clientY - rect.top) / rect.height, rect };
  };

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest(".slot-actions, .canvas-ratio-handle")) return;
    const at = canvasFraction(event.clientX, event.clientY);
    if (!at) return;
    const slot = slotAt(slots, at.fx, at.fy);
    if (!slot) return;
    const index = slots.indexOf(slot);
    const clip = clips[index];
    if (!clip) {
      if (input.selectedSourceId) input.onDropSource(slot.id, input.selectedSourceId);
      else input.onSelectSlot(null);
      return;
    }
    input.onSelectSlot(slot.id);
    event.currentTarget.setPointerCapture?.(event.pointerId);
    const { normalizedCenterX: centerX, normalizedCenterY: centerY } = clip.crop;
    drag.current = {
      slotId: slot.id,
      pointerId: event.pointerId,
      startX: at.fx,
      startY: at.fy,
      centerX,
      centerY,
      pressX: event.clientX,
      pressY: event.clientY,
      clientX: event.clientX,
      clientY: event.clientY,
      lastX: centerX,
      lastY: centerY,
    };
    setDragging(true);
  };

  // The crop under the pointer at (d.clientX, d.clientY), sent when it differs from the last.
  const applyPointer = (d: CropDrag) => {
    const at = canvasFraction(d.clientX, d.clientY);
    const index = slots.findIndex((s) => s.id === d.slotId);
    const clip = clips[index];
    if (!at || !clip) return;
    const slot = slots[index];
    const dx = (at.fx - d.startX) / slot.width;
    const dy = (at.fy - d.startY) / slot.height;
    const next = dragCrop(input.layoutOf(slot, clip), d.centerX, d.centerY, dx, dy);
    if (next.x === d.lastX && next.y === d.lastY) return;
    d.lastX = next.x;
    d.lastY = next.y;
    input.onCropChange(slot.id, next.x, next.y);
  };
  const applyRef = useRef(applyPointer);
  applyRef.current = applyPointer;

  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || event.pointerId !== d.pointerId) return;
    d.clientX = event.clientX;
    d.clientY = event.clientY;
    pointerFrames.request(() => drag.current === d && applyRef.current(d));
  };

  const endCropDrag = (event: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || event.pointerId !== d.pointerId) return;
    pointerFrames.cancel();
    // A release away from the press applies where it happened; a plain click changes nothing.
    const moved = event.clientX !== d.pressX || event.clientY !== d.pressY;
    if (event.type === "pointerup" && moved) {
      d.clientX = event.clientX;
      d.clientY = event.clientY;
      applyPointer(d);
    }
    drag.current = null;
    setDragging(false);
  };

  // Pinch zoom: the listener is not passive so the page itself does not zoom.
  const wheelState = useRef({ clips, slots, onSelectSlot: input.onSelectSlot, onScaleChange: input.onScaleChange });
  wheelState.current = { clips, slots, onSelectSlot: input.onSelectSlot, onScaleChange: input.onScaleChange };
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const onWheel = (event: WheelEvent) => {
      if (!event.ctrlKey && !event.metaKey) return;
      event.preventDefault();
      const rect = canvas.getBoundingClientRect();
      const state = wheelState.current;
      const slot = slotAt(state.slots, (event.clientX - rect.left) / rect.width, (event.clientY - rect.top) / rect.height);
      if (!slot) return;
      const clip = state.clips[state.slots.indexOf(slot)];
      if (!clip) return;
      const d = Math.min(40, Math.max(-40, event.deltaY));
      state.onSelectSlot(slot.id);
      state.onScaleChange(slot.id, clampScale(clip.crop.scale * Math.exp(-0.004 * d)));
    };
    canvas.addEventListener("wheel", onWheel, { passive: false });
    return () => canvas.removeEventListener("wheel", onWheel);
  }, [canvasRef]);

  return {
    dragging,
    canvasHandlers: { onPointerDown, onPointerMove, onPointerUp: endCropDrag, onPointerCancel: endCropDrag, onLostPointerCapture: endCropDrag },
  };
}
