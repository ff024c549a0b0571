// The stage preview's small machines, free of the page so they can be tested alone: the
// automatic replay after a layout change, the press-and-hold gesture, the rules that hold the
// playing videos and the stage's clock together, the slot layout that places a clip inside its cell, the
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
export type MotionStep = { kind: "wait" } | { kind: "hold"; seekTo?: number } | { kind: "run" };

/** One frame of the stage's preview (its movies' frame rate, or near it). */
export const frameS = 1 / 30;
/**
 * How far ahead of the clock (the slowest slot) a video may run before it waits on its frame:
 * two frames, so the slots never stand further apart than that. Not less: the desktop shell's
 * web view stalls a player for a while on every pause and play, and slots that started a frame
 * apart must not take turns waiting.
 */
export const motionAheadS = 2 * frameS;
/** How close to its last frame a video is stopped, so it never plays into its end. */
export const motionEndMarginS = 0.05;
/**
 * How close to its last frame a waiting video is no longer asked to play on: a pause asked
 * while a play is still being carried out waits for it (up to `playSettleMs`), and the video
 * would play past its window meanwhile. It waits on its frame and goes to its last frame when
 * the clock does. Short: it stands meanwhile while the others play on.
 */
export const lastResumeS = 0.15;
/** The longest a playing video is stopped short of its last frame for the pass's next look. */
export const lookAheadS = 0.3;

/** A slot's motion video in a pass. */
export interface PassSlot {
  video: MotionVideo;
  /** The media time of the frame it shows: where the web view tells which frames reached the
   * screen, the time it stood at when the newest one came; else its current time. */
  shownS: number;
  /** Where it starts in this pass, and its last frame: the last of its window, or of the movie
   * where that ends sooner. */
  startS: number;
  holdAt: number;
  /** The movie's own last frame, where the window ends before it (none: `holdAt` is it). */
  endS?: number;
  /** The pass has stopped it for its last frame (at the time its frames said it would reach it). */
  stopped?: boolean;
  /** A seek to its last frame showed a frame past it: stopped short, it stays where it is. */
  seekOvershoots?: boolean;
}

/**
 * Where a slot's video stops in a pass: the last frame of its window (`windowS` from `startS`;
 * a seek half a frame short of the window's end shows that frame), or the movie's last frame
 * where the movie ends sooner. `endS` is the movie's last frame when the window ends first.
 */
export function passStops(startS: number, windowS: number, videoDurationS: number): Pick<PassSlot, "holdAt" | "endS"> {
  const movieEnd = Math.max(0, (Number.isFinite(videoDurationS) ? videoDurationS : Infinity) - 0.04);
  const windowEnd = startS + windowS - frameS / 2;
  return windowEnd < movieEnd ? { holdAt: windowEnd, endS: movieEnd } : { holdAt: movieEnd };
}

/** Whether a frame at `mediaS` lies past the end of a slot's window (`windowS` from `startS`). */
export function pastWindow(startS: number, windowS: number, mediaS: number): boolean {
  return mediaS >= startS + windowS - 0.001;
}

/** Where a slot's video stands: the further of its current time and the frame it shows. */
const standsAt = (slot: PassSlot) => Math.max(slot.video.currentTime, slot.shownS);

/** Whether a slot's video has played and waits so close to its last frame that it plays no more. */
function waitsForEnd(slot: PassSlot): boolean {
  const at = standsAt(slot);
  return slot.video.paused && at > slot.startS + frameS && at >= slot.holdAt - motionEndMarginS - lastResumeS;
}

/**
 * Whether a slot's video is at its last frame for the rest of the pass at `clock`, or goes
 * there only with the clock.
 */
function atEnd(slot: PassSlot, clock: number): boolean {
  return !!slot.stopped || slot.startS + clock >= slot.holdAt || standsAt(slot) >= slot.holdAt - motionEndMarginS || waitsForEnd(slot);
}

/**
 * What a pass does with one motion video on an animation frame (`clock`: seconds into the
 * pass). A video plays through: it is never sent ahead or set back while the pass runs, since
 * the desktop shell's web view stalls a player for a while on every seek and change of rate.
 * Only one that has got more than `motionAheadS` ahead of the clock (which waits for the
 * slowest slot) waits on its frame, and goes on once the clock is within a frame of it. It
 * stops at its last frame, once it or the clock reaches it, and stays there; one that ran past
 * its window's end (a pause the web view carried out late) goes back to the window's last
 * frame, so the cell never shows a frame the collage does not hold. Where it stands is the
 * further of its current time and the frame it shows: after a pause the desktop shell's web
 * view gives a current time some frames short of the frame on the screen. `stepS`: how long
 * until the pass looks at it again (the time its animation frames come apart); 0 where the
 * pass stops it by its presented frames instead (`stopped`).
 */
export function motionStep(slot: PassSlot, clock: number, stepS = 0): MotionStep {
  const { video, holdAt } = slot;
  if (video.seeking) return { kind: "wait" };
  const atS = standsAt(slot);
  if (slot.endS !== undefined && atS > holdAt + frameS / 2) return { kind: "hold", seekTo: holdAt };
  const expected = slot.startS + clock;
  // A video stopped short of its end goes there; one already about there is not sought again,
  // which could show the frame before the one it shows.
  if (expected >= holdAt) return atS < holdAt - motionEndMarginS && !slot.seekOvershoots ? { kind: "hold", seekTo: holdAt } : { kind: "hold" };
  // Stopped for its last frame but short of it (on a busy machine its frames come late, or two
  // and three apart): on to it now, so the seek has landed by the time the clock gets there.
  if (slot.stopped) return video.paused && atS < holdAt - 1.5 * frameS - 0.001 && !slot.seekOvershoots ? { kind: "hold", seekTo: holdAt } : { kind: "hold" };
  // Stopped before the next look at it (`stepS` away: a busy page looks seldom) would find it
  // past its last frame.
  if (atS + Math.min(stepS, lookAheadS) >= holdAt - motionEndMarginS) return { kind: "hold" };
  const ahead = slot.shownS - expected;
  // One that has played and waits close to its last frame goes there with the clock.
  if (video.paused ? ahead > frameS || waitsForEnd(slot) : ahead > motionAheadS) return { kind: "hold" };
  return { kind: "run" };
}

/**
 * The stage's clock after `elapsedS` more seconds (from `clock`, seconds into the pass): the
 * playhead, and the pass ends when it reaches the duration. It runs with the wall clock but
 * never more than half a frame past the frame the slowest slot shows, so a slot that is not
 * ready, or whose frames come late, holds it and the pass lasts until every slot has shown
 * its frames; when every slot shows a later frame than the clock (a player skipped frames it
 * could not decode in time), the clock goes to the slowest one's frame. It never goes back. A
 * slot at its last frame for the rest of the pass holds nothing; with none left it runs free.
 */
export function nextClockS(slots: readonly PassSlot[], clock: number, elapsedS: number): number {
  let slowest = Infinity;
  for (const slot of slots) if (!atEnd(slot, clock)) slowest = Math.min(slowest, slot.shownS - slot.startS);
  if (slowest === Infinity) return clock + elapsedS;
  return Math.max(clock, slowest, Math.min(clock + elapsedS, slowest + frameS / 2));
}

/** A frame the web view presented: when (ms on the page's clock), and its media time (s). */
export interface PresentedFrame {
  at: number;
  mediaS: number;
}

/**
 * How long a video must have presented steady frames to count as keeping pace. Where the page
 * reads its frames as they show (less the movie's reordering delay), a third of a second holds
 * the first pass together as well as half a second did, under three busy loops too, and the
 * replay after a clip is placed comes that much sooner.
 */
export const paceSpanMs = 350;
/** The longest a steady video leaves one frame on the screen: three frames. */
export const paceGapMs = 3000 * frameS;

/**
 * Whether a video's newest presented frames (oldest first) show its player keeps pace: over
 * the last `paceSpanMs` at least, each frame came within `paceGapMs` of the one before and
 * followed on from it (a step of up to three frames: no standing still, no skipping), and its
 * media time kept up with the wall clock, short of it by two frames at most. A player's first
 * play of a heavy movie stands on a frame, then skips, for its first moments on a busy
 * machine; one that has shown this keeps it up.
 */
export function keepsPace(frames: readonly PresentedFrame[]): boolean {
  const last = frames.length - 1;
  if (last < 1) return false;
  for (let k = last; k > 0; k -= 1) {
    const [a, b] = [frames[k - 1], frames[k]];
    const step = b.mediaS - a.mediaS;
    // Moving on at all: a 60 fps movie presented at 60 Hz steps by half a frame of 1/30 s.
    if (b.at - a.at > paceGapMs || step < frameS / 4 || step > 3.5 * frameS) return false;
    const spanMs = frames[last].at - a.at;
    if (spanMs >= paceSpanMs) return frames[last].mediaS - a.mediaS >= spanMs / 1000 - 2 * frameS;
  }
  return false;
}

/** Whether `slot` is the one that holds the clock now (its frame is the slowest). */
export function holdsClock(slot: PassSlot, clock: number): boolean {
  return !atEnd(slot, clock) && slot.shownS - slot.startS + frameS / 2 <= clock;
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
