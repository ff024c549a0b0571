// The stage preview's small machines, free of the page so they can be tested alone: the
// automatic replay after a layout change, the press-and-hold gesture, the rule that holds a
// playing video to the stage's clock, the slot layout that places a clip inside its cell, the
// crop's drag and key nudge, and the sound rule.

import type { SlotClip } from "./editor-state";
import type { TemplateSlot } from "./templates";

/** Replays the collage once, 180 ms after the last change, when the stage is ready and idle. */
export class PreviewReplayScheduler {
  readonly delayMs = 180;
  key: string | undefined;
  pending = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly replay: () => void) {}

  update(key: string, busy: boolean, ready: boolean): void {
    if (key !== this.key) {
      if (this.key !== undefined) this.pending = true;
      this.key = key;
    }
    this.clearTimer();
    if (this.pending && !busy && ready) {
      this.timer = setTimeout(() => {
        this.timer = undefined;
        this.pending = false;
        this.replay();
      }, this.delayMs);
    }
  }

  cancel(): void {
    this.pending = false;
    this.clearTimer();
  }

  clearTimer(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }
}

/** Press and hold: 100 ms without moving more than 12 px starts the preview. */
export class HoldToPreviewGesture {
  static readonly delayMs = 100;
  static readonly slopPx = 12;
  private origin: { x: number; y: number } | undefined;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private active = false;

  constructor(
    private readonly start: () => void,
    private readonly stop: () => void,
  ) {}

  get isActive(): boolean {
    return this.active;
  }

  begin(x: number, y: number): void {
    this.cancel();
    this.origin = { x, y };
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.active = true;
      this.start();
    }, HoldToPreviewGesture.delayMs);
  }

  move(x: number, y: number): void {
    if (!this.origin) return;
    if (Math.hypot(x - this.origin.x, y - this.origin.y) > HoldToPreviewGesture.slopPx) this.cancel();
  }

  /** True for a tap: a press that ended before the preview started. */
  release(): boolean {
    const tap = this.origin !== undefined && !this.active;
    this.cancel();
    return tap;
  }

  cancel(): void {
    const wasActive = this.active;
    this.clear();
    if (wasActive) this.stop();
  }

  clear(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.origin = undefined;
    this.active = false;
  }
}

/** A slot's motion video as a pass reads it on each animation frame. */
export interface MotionVideo {
  currentTime: number;
  paused: boolean;
  seeking: boolean;
}

/** What the pass does with one motion video on one frame. */
export type MotionStep = { kind: "wait" } | { kind: "hold"; seekTo?: number } | { kind: "seek"; to: number } | { kind: "run" };

/** Seconds behind the clock past which a video jumps forward, where a seek is quick enough. */
export const motionJumpS = 0.25;
/** Seconds ahead of the clock past which a video waits for it (two frames). */
export const motionAheadS = 2 / 30;
/** How close to its last frame a video is stopped, so it never plays into its end. */
export const motionEndMarginS = 0.05;

/**
 * Holds one motion video to the stage's clock. `expected` is the media time the clock asks
 * for, `holdAt` the last time the video may show (its last frame), `seekCostS` what a seek of
 * this video took last (unknown: none yet). Frames only move forward: a video ahead of the
 * clock waits on its frame until the clock reaches it; one far behind jumps forward, aiming as
 * far ahead as a seek takes, unless a seek takes longer than it would gain; once the clock (or
 * the video) reaches its last frame it stays there. The rate is never changed: the desktop
 * shell's web view flushes and decodes anew on every change of it.
 */
export function motionStep(video: MotionVideo, expected: number, holdAt: number, seekCostS?: number): MotionStep {
  if (video.seeking) return { kind: "wait" };
  // A video stopped short of its end goes there; one already about there is not sought again,
  // which could show the frame before the one it shows.
  if (expected >= holdAt) return video.currentTime < holdAt - motionEndMarginS ? { kind: "hold", seekTo: holdAt } : { kind: "hold" };
  if (video.currentTime >= holdAt - motionEndMarginS) return { kind: "hold" };
  const behind = expected - video.currentTime;
  if (video.paused ? behind < 0 : behind < -motionAheadS) return { kind: "hold" };
  const cost = Math.max(0.05, seekCostS ?? 0.05);
  if (behind > motionJumpS && cost < behind) return { kind: "seek", to: Math.min(holdAt, expected + cost) };
  return { kind: "run" };
}

/** A motion video in a pass as the clock reads it: where the clock wants it, and its last frame. */
export interface ClockedVideo {
  video: MotionVideo;
  expected: number;
  holdAt: number;
  seekCostS?: number;
}

/**
 * How far the stage's clock is set back (seconds; 0: not at all) to wait for the slowest slot.
 * A video playing behind the clock that will not jump (too little behind for it, or its seeks
 * too slow) would otherwise stay behind for the rest of the pass, as its rate is never
 * changed: the clock goes back to it, and a slot more than two frames ahead of it waits on its
 * frame until the clock reaches it. So the slots never stand more than two frames apart while
 * they play.
 */
export function clockSlipS(videos: readonly ClockedVideo[]): number {
  let slip = 0;
  for (const { video, expected, holdAt, seekCostS } of videos) {
    if (video.paused || video.seeking || expected >= holdAt || video.currentTime >= holdAt - motionEndMarginS) continue;
    const behind = expected - video.currentTime;
    if (behind > 0 && motionStep(video, expected, holdAt, seekCostS).kind === "run") slip = Math.max(slip, behind);
  }
  return slip;
}

export interface SlotLayout {
  /** Size and offset as fractions of the cell. */
  width: number;
  height: number;
  left: number;
  top: number;
  overflowX: number;
  overflowY: number;
}

/** Aspect fill of a source in a cell, zoomed, with a 0.2 % oversize that hides seams. */
export function slotLayout(
  source: { width: number; height: number },
  crop: { normalizedCenterX: number; normalizedCenterY: number; scale: number },
  slot: Pick<TemplateSlot, "width" | "height">,
  canvasWidth: number,
  canvasHeight: number,
): SlotLayout {
  const a = source.width / Math.max(1, source.height);
  const b = (canvasWidth * slot.width) / (canvasHeight * slot.height);
  const relWidth = a > b ? a / b : 1;
  const relHeight = a > b ? 1 : b / a;
  const width = relWidth * crop.scale * 1.002;
  const height = relHeight * crop.scale * 1.002;
  const overflowX = Math.max(0, width - 1);
  const overflowY = Math.max(0, height - 1);
  return { width, height, left: -overflowX * crop.normalizedCenterX, top: -overflowY * crop.normalizedCenterY, overflowX, overflowY };
}

/** The crop centre after a drag of (dx, dy) in slot units from a press at (startX, startY). */
export function dragCrop(layout: SlotLayout, startX: number, startY: number, dx: number, dy: number): { x: number; y: number } {
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  return {
    x: layout.overflowX > 0.001 ? clamp(startX - dx / layout.overflowX) : 0.5,
    y: layout.overflowY > 0.001 ? clamp(startY - dy / layout.overflowY) : 0.5,
  };
}

/**
 * The crop centre after an arrow key on a cell: a small step, a larger one with Shift, kept
 * inside the clip. Undefined for any other key.
 */
export function nudgeCrop(center: { x: number; y: number }, key: string, shift: boolean): { x: number; y: number } | undefined {
  const step = shift ? 0.05 : 0.015;
  const clamp = (v: number) => Math.min(1, Math.max(0, v));
  let { x, y } = center;
  if (key === "ArrowLeft") x = clamp(x - step);
  else if (key === "ArrowRight") x = clamp(x + step);
  else if (key === "ArrowUp") y = clamp(y - step);
  else if (key === "ArrowDown") y = clamp(y + step);
  else return undefined;
  return { x, y };
}

/** Each slot's own sound; two or more at once play a little softer. */
export function soundFor(clips: ReadonlyArray<SlotClip | null>): { muted: boolean; volume: number }[] {
  const voiced = clips.filter((clip) => clip?.audioEnabled).length;
  return clips.map((clip) => ({ muted: !clip?.audioEnabled, volume: voiced > 1 ? 0.58 : 1 }));
}

/** The key that changes with everything the preview shows. */
export function layoutKey(
  templateId: string,
  slots: readonly TemplateSlot[],
  canvasWidth: number,
  canvasHeight: number,
  outputDurationMs: number,
  clips: ReadonlyArray<SlotClip | null>,
): string {
  return JSON.stringify([
    templateId,
    slots,
    canvasWidth,
    canvasHeight,
    outputDurationMs,
    clips.map((c) =>
      c
        ? [c.id, c.previewUrl, c.targetSlotId, c.startTimeMs, c.coverTimeMs, c.crop.normalizedCenterX, c.crop.normalizedCenterY, c.crop.scale, !!c.audioEnabled]
        : null,
    ),
  ]);
}

export function clipKey(clips: ReadonlyArray<SlotClip | null>): string {
  return clips
    .filter((c): c is SlotClip => !!c)
    .map((c) => [c.id, c.previewUrl, c.startTimeMs, c.coverTimeMs].join(":"))
    .join("|");
}
