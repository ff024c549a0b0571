// The canvas's corner handles while the ratio is custom: dragging one away from the centre
// widens or heightens the canvas (between 1:3 and 3:1), with the ratio shown while it moves.

import { useRef, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import { clampRatio, reduceRatio, type RatioSize } from "./templates";

interface RatioDrag {
  cx: number;
  cy: number;
  r0: number;
  dx0: number;
  dy0: number;
  pointerId: number;
}

export interface RatioHandlesProps {
  /** The canvas's frame, whose centre the drags are measured from. */
  shellRef: RefObject<HTMLDivElement | null>;
  ratio: RatioSize;
  dragging: boolean;
  onDraggingChange(dragging: boolean): void;
  onRatioChange(ratio: RatioSize): void;
}

export function RatioHandles({ shellRef, ratio, dragging, onDraggingChange, onRatioChange }: RatioHandlesProps) {
  const drag = useRef<RatioDrag | null>(null);

  const onDown = (event: ReactPointerEvent<HTMLSpanElement>) => {
    if (!event.isPrimary || event.button !== 0) return;
    const rect = shellRef.current?.getBoundingClientRect();
    if (!rect || rect.width === 0) return;
    event.preventDefault();
    event.stopPropagation();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    const cx = rect.left + rect.width / 2;
    const cy = rect.top + rect.height / 2;
    drag.current = {
      cx,
      cy,
      r0: ratio.width / ratio.height,
      dx0: Math.max(10, Math.abs(event.clientX - cx)),
      dy0: Math.max(10, Math.abs(event.clientY - cy)),
      pointerId: event.pointerId,
    };
    onDraggingChange(true);
  };
  const onMove = (event: ReactPointerEvent<HTMLSpanElement>) => {
    const d = drag.current;
    if (!d || d.pointerId !== event.pointerId) return;
    const u = Math.abs(event.clientX - d.cx) / d.dx0;
    const v = Math.max(0.12, Math.abs(event.clientY - d.cy) / d.dy0);
    const r = Math.min(3, Math.max(1 / 3, (d.r0 * u) / v));
    onRatioChange(reduceRatio(clampRatio({ width: Math.round(r * 100), height: 100 })));
  };
  const onUp = (event: ReactPointerEvent<HTMLSpanElement>) => {
    if (drag.current?.pointerId !== event.pointerId) return;
    drag.current = null;
    onDraggingChange(false);
  };

  return (
    <>
      {(["nw", "ne", "sw", "se"] as const).map((corner) => (
        <span
          key={corner}
          className={`canvas-ratio-handle ${corner}`}
          aria-hidden="true"
          onPointerDown={onDown}
          onPointerMove={onMove}
          onPointerUp={onUp}
          onPointerCancel={onUp}
          onLostPointerCapture={onUp}
        />
      ))}
      {dragging && (
        <span className="canvas-ratio-badge">
          {ratio.width} : {ratio.height}
        </span>
      )}
    </>
  );
}
