// The stage's playback: the collage's Live motion played once by itself after every layout
// change, on press and hold of the stage, or by Space, and settled back on the key frame.
//
// Playback runs on animation frames against the monotonic clock; late callbacks are dropped by
// the play and settle counters. Each filled cell holds two videos on the same preview: the
// motion video, which plays, and the cover-frame video, parked on the key frame, which shows
// the key frame at rest and is what settling cross-fades to. At rest the motion video waits,
// hidden under it, on its start frame: a pass then starts without a seek, which the desktop
// shell's web view makes slow (it flushes and decodes anew from a key frame). A pass asks every
// motion video to play at once, when all show their start frames, and lets them play through
// (`motionStep`); its clock, the playhead, follows the frame the slowest slot shows
// (`nextClockS`), so a slot that is not ready holds the pass instead of being left behind or
// sent ahead, and the pass ends once every slot has shown its last frame of it. The key frames
// stay in view until every slot's picture has moved (`motionShown`): the web view takes a
// while to start a player, and a pass stopped before its pictures moved would otherwise have
// shown the start frames standing still, then faded back to the key frames.
//
// A new player does not keep pace at first. On a busy machine its first play of a heavy movie
// (a phone's 1080 × 1920 H.264 at 16 Mbit/s) stood on its start frame for a third of a second
// or more, then skipped ahead and stood again, while its current time ran on: the clock that
// follows the slowest slot stood the whole stage still, then the new cell jumped ahead of the
// others. Once its player had played the movie for a second or so it kept pace like the
// others. So a motion video plays once by itself, muted and hidden under its cell's key frame,
// from the moment it has its data (`warmUp`), until its presented frames show it keeps pace
// (`keepsPace`), and a pass moves only once every slot has: the replay and Space begin their
// pass at once and it waits, and while nothing moves Space keeps it. Meanwhile the page's other
// movie decoding waits (warm-up-first.ts). And a video never plays past its window: the pass
// asks it to pause by its presented frames, timed so that it ends on the window's last frame
// (`stopInMs`), and one whose pause came late goes back to it. The frames the web view tells of
// are read less the movie's reordering delay (`shownTime`).

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import { flushSync } from "react-dom";
import type { SlotClip } from "./editor-state";
import {
  clipKey as makeClipKey,
  frameS,
  HoldToPreviewGesture,
  holdsClock,
  keepsPace,
  layoutKey as makeLayoutKey,
  motionStep,
  nextClockS,
  passStops,
  pastWindow,
  PreviewReplayScheduler,
  soundFor,
  type PassSlot,
  type PresentedFrame,
} from "./playback";
import type { TemplateSlot } from "./templates";
import { defaultCoverTimeMs } from "./time";
import { holdForWarmUp } from "./warm-up-first";

export type PlaybackState = "playing" | "settling" | "cover" | "paused";

export interface PreviewPlaybackInput {
  stageRef: RefObject<HTMLDivElement | null>;
  clips: ReadonlyArray<SlotClip | null>;
  slots: readonly TemplateSlot[];
  templateId: string;
  canvasWidth: number;
  canvasHeight: number;
  selectedSlotId: string | null;
  coverTimeMs: number;
  outputDurationMs: number;
  /** Something else has the stage (a drag, an edit, a dialog): it rests on the key frame. */
  busy: boolean;
  isExportOpen: boolean;
  onSelectSlot(slotId: string | null): void;
}

const holdSurfaces = ["preview-controls", "preview-scrubber", "film-keyframe-control", "source-monitor-bar"];

/** Where a video can seek to: the time asked for, short of its end. */
export function seekTarget(video: HTMLVideoElement, seconds: number): number {
  const duration = Number.isFinite(video.duration) ? video.duration : seconds;
  return Math.min(seconds, Math.max(0, duration - 0.04));
}

// One change at a time for each video. The desktop shell's web view turns each play, pause and
// seek into a state change of the video's media pipeline, and a pause or a seek asked while a
// play was still being carried out (the back-to-back play and pause that woke an ended video)
// once deadlocked the page's process inside the media framework. So a video is asked to pause
// or to seek only once its play has settled (or after `playSettleMs`, for a play that never
// does), a pause is asked only of a playing video, and a video that seeks is not asked to play.
interface PlayUnderWay {
  /** What to do once the play has settled: the newest wish; none keeps it playing. */
  then?: () => void;
}
const playsUnderWay = new WeakMap<HTMLVideoElement, PlayUnderWay>();
/** The longest a play may hold back a pause or a seek. */
export const playSettleMs = 400;

/**
 * Asks a video to play, unless it plays, is being asked to, or seeks. The play's own promise,
 * for a refusal; a play not asked resolves at once.
 */
export function playVideo(video: HTMLVideoElement): Promise<void> {
  const underWay = playsUnderWay.get(video);
  if (underWay) {
    underWay.then = undefined;
    return Promise.resolve();
  }
  if (!video.paused || video.seeking) return Promise.resolve();
  const entry: PlayUnderWay = {};
  playsUnderWay.set(video, entry);
  const played = Promise.resolve(video.play());
  let timer: ReturnType<typeof setTimeout> | undefined;
  const settled = () => {
    if (timer !== undefined) clearTimeout(timer);
    if (playsUnderWay.get(video) !== entry) return;
    playsUnderWay.delete(video);
    entry.then?.();
  };
  played.then(settled, settled);
  timer = setTimeout(settled, playSettleMs);
  return played;
}

/** Runs `change` now, or once the video's play under way has settled (the newest one wins). */
function afterPlay(video: HTMLVideoElement, change: () => void): void {
  const underWay = playsUnderWay.get(video);
  if (underWay) underWay.then = change;
  else change();
}

/** Pauses a video that plays (after its play has settled), then calls `asked`. */
export function pauseVideo(video: HTMLVideoElement, asked?: () => void): void {
  afterPlay(video, () => {
    if (!video.paused) video.pause();
    asked?.();
  });
}

// The newest time a video was parked on while its seek still ran: only that one is sought
// next, the ones between are dropped.
const waitingParks = new WeakMap<HTMLVideoElement, number>();
// Ended videos already woken by a play: one wake each, so a refused play does not repeat.
const woken = new WeakSet<HTMLVideoElement>();

/**
 * Pauses a video and parks it on a time (short of its end). It seeks only when it shows
 * another time; while a seek runs, the newest time waits for it, so editing that changes the
 * key frame or the layout on every frame queues no seeks. The desktop shell's web view leaves
 * a seek of a video that played to its end unfinished once it has rested there a moment (it
 * goes on showing its last frame); such a video is asked to play first, and is paused and
 * sought once that play has settled.
 */
export function parkVideo(video: HTMLVideoElement, seconds: number): void {
  if (playsUnderWay.has(video)) {
    afterPlay(video, () => parkVideo(video, seconds));
    return;
  }
  if (!video.paused) video.pause();
  const target = seekTarget(video, seconds);
  if (video.seeking) {
    if (!waitingParks.has(video)) {
      video.addEventListener(
        "seeked",
        () => {
          const next = waitingParks.get(video);
          waitingParks.delete(video);
          if (next !== undefined) parkVideo(video, next);
        },
        { once: true },
      );
    }
    waitingParks.set(video, target);
    return;
  }
  waitingParks.delete(video);
  if (Math.abs(video.currentTime - target) < 0.001) return;
  if (video.ended && !woken.has(video)) {
    woken.add(video);
    playVideo(video).catch(() => {});
    afterPlay(video, () => parkVideo(video, seconds));
    return;
  }
  woken.delete(video);
  video.currentTime = target;
}

/** Seeks a video to where a pass starts it, in place of any other time waiting. */
function cueVideo(video: HTMLVideoElement, seconds: number): void {
  waitingParks.delete(video);
  parkVideo(video, seconds);
}

// The desktop shell's web view tells a presented frame's media time ahead of the frame it shows
// by the movie's reordering delay: two frames for a movie with B-frames, none without. So a cell
// of such a movie read as ending two frames short of where it stood, and the pass stopped it
// there. The lead is learnt per movie from a frame presented after a seek (or a load) while
// paused, where the current time is exact: the cover-frame video's, parked on its key frame,
// teaches the motion video of its cell too (which is often playing by then).
const leads = new Map<string, number>();
/** The most a lead can be: a few frames of reordering. */
const maxLeadS = 0.25;

/** The movie a video plays, by its address: what a lead and an end seek's overshoot are known by. */
const movieOf = (video: HTMLVideoElement) => video.currentSrc || video.src;

/** A video's movie's lead as learnt so far (none where not yet learnt). */
const leadOf = (video: HTMLVideoElement) => leads.get(movieOf(video)) ?? 0;

/** The media time of the frame a video shows, from a presented frame's told time. */
export function shownTime(video: HTMLVideoElement, frame: VideoFrameCallbackMetadata): number {
  return frame.mediaTime - leadOf(video);
}

/** Learns a video's movie's lead from the next frame it presents, if it stands paused then. */
export function learnLead(video: HTMLVideoElement): void {
  if (typeof video.requestVideoFrameCallback !== "function") return;
  video.requestVideoFrameCallback((_now, frame) => {
    if (!video.paused || video.seeking) return;
    const lead = frame.mediaTime - video.currentTime;
    const movie = movieOf(video);
    if (movie && lead > -0.001 && lead <= maxLeadS) leads.set(movie, Math.max(0, lead));
  });
}

/** The longest a new motion video plays by itself, once its picture moves, to show that it keeps pace. */
export const warmLimitMs = 3000;
/** The longest that takes in all, the start of its player included. */
export const warmStartLimitMs = 6000;
/**
 * How long a warming video's picture may stand once it has moved (twice that before it first
 * moves) before its play is begun again from its start: the desktop shell's web view now and
 * then leaves a new player waiting on data it has, presenting nothing until a seek.
 */
export const warmStallMs = 1000;

// Motion videos playing by themselves to show they keep pace (with what stops each), and those
// that have.
const warming = new WeakMap<HTMLVideoElement, () => void>();
const warmed = new WeakSet<HTMLVideoElement>();

/**
 * Whether a video may start a pass: it has shown that it keeps pace, or it cannot (the web
 * view tells of no presented frames, or the movie failed: the pass deals with that).
 */
export function keepsUp(video: HTMLVideoElement): boolean {
  return warmed.has(video) || typeof video.requestVideoFrameCallback !== "function" || !!video.error;
}

/** Whether a video is playing by itself to show it keeps pace (it is kept muted meanwhile). */
export function isWarming(video: HTMLVideoElement): boolean {
  return warming.has(video);
}

// Videos whose warm-up ended without their picture ever moving. The stage rests as it ends, so
// each began the next at once, without end; one warms up again once a pass has asked it to play.
const unmoved = new WeakSet<HTMLVideoElement>();

/** A pass asks a video to play: one whose warm-up showed nothing may warm up again. */
export function mayWarmUpAgain(video: HTMLVideoElement): void {
  unmoved.delete(video);
}

/**
 * Stops a video's warm-up, if it runs, and parks it on its start without counting it as keeping
 * up: it warms up again the next time the stage rests.
 */
export function stopWarmUp(video: HTMLVideoElement): void {
  warming.get(video)?.();
}

/**
 * Parks a video on `seconds` and calls `then` once it stands there paused, its play and seek
 * carried out (or once `give()` says to stop waiting).
 */
function parkThen(video: HTMLVideoElement, seconds: number, give: () => boolean, then: () => void): void {
  parkVideo(video, seconds);
  let timer: ReturnType<typeof setTimeout> | undefined;
  let done = false;
  // Looked at when its seek ends, and every 50 ms for a play that settles or a seek that never ends.
  const look = () => {
    if (done) return;
    clearTimeout(timer);
    const there = !playsUnderWay.has(video) && video.paused && !video.seeking && Math.abs(video.currentTime - seekTarget(video, seconds)) < 0.001;
    if (there || give() || !video.isConnected) {
      done = true;
      video.removeEventListener("seeked", look);
      then();
    } else timer = setTimeout(look, 50);
  };
  video.addEventListener("seeked", look);
  look();
}

/**
 * Plays a motion video from `startS`, muted, until its presented frames show it keeps pace
 * (`keepsPace`), or its picture has moved for `warmLimitMs` (`warmStartLimitMs` in all); one
 * that plays its window (`windowS`) without showing it plays it again from its start, and so
 * does one whose picture stands for `warmStallMs`. Then pauses it, parks it on its start and,
 * once it stands there, runs `done` with whether it now counts as keeping up: one whose picture
 * never moved in all that time has shown nothing, and warms up again when the stage next rests.
 * For a video with its data, hidden under its cell's key frame; one that keeps up already, or
 * is at it, is left alone. A refused play ends it: the pass that asks the video to play next
 * finds the refusal.
 */
export function warmUp(video: HTMLVideoElement, startS: number, windowS: number, done: (kept: boolean) => void): void {
  if (keepsUp(video) || warming.has(video) || unmoved.has(video) || video.readyState < 2) return;
  let over = false;
  let stall: ReturnType<typeof setTimeout> | undefined;
  const end = () => {
    over = true;
    clearTimeout(limit);
    clearTimeout(stall);
  };
  // Stopped (something else has the stage): back on its start, to warm up another time.
  warming.set(video, () => {
    if (over) return;
    end();
    warming.delete(video);
    parkVideo(video, startS);
  });
  video.muted = true;
  const begun = performance.now();
  let frames: PresentedFrame[] = [];
  let moving: number | undefined;
  // Back on its start, it keeps up: a pass that found it cued while its pause still waited for
  // its play would have played it on from where it was.
  const finish = (kept: boolean) => {
    if (over) return;
    end();
    parkThen(video, startS, () => performance.now() - begun > warmStartLimitMs + cueLimitMs, () => {
      warming.delete(video);
      if (kept) warmed.add(video);
      else unmoved.add(video);
      done(kept);
    });
  };
  const limit = setTimeout(() => finish(moving !== undefined), warmStartLimitMs);
  const lastS = Math.min(startS + windowS, Number.isFinite(video.duration) ? video.duration : Infinity) - 2 * frameS;
  // Each play from the start tells its own frames: one begun again drops the frames still
  // told of the play before.
  let round = 0;
  const again = () => {
    clearTimeout(stall);
    round += 1;
    frames = [];
    parkThen(video, startS, () => over, play);
  };
  const watch = () => {
    clearTimeout(stall);
    stall = setTimeout(again, moving === undefined ? 2 * warmStallMs : warmStallMs);
  };
  const presented = (mine: number) => (now: number, frame: VideoFrameCallbackMetadata) => {
    if (over || mine !== round) return;
    const mediaS = shownTime(video, frame);
    frames.push({ at: now, mediaS });
    if (moving === undefined && mediaS > startS + frameS / 2) moving = performance.now();
    if (keepsPace(frames) || (moving !== undefined && performance.now() - moving >= warmLimitMs)) finish(true);
    else if (mediaS >= lastS) again();
    else {
      watch();
      video.requestVideoFrameCallback(presented(mine));
    }
  };
  const play = () => {
    if (over) return;
    // A video whose cell has gone warms up no more.
    if (!video.isConnected) {
      end();
      warming.delete(video);
      return;
    }
    video.requestVideoFrameCallback(presented(round));
    watch();
    playVideo(video).catch(() => finish(true));
  };
  parkThen(video, startS, () => over, play);
}

// Movies (by address) where a seek on to the last frame of a window showed a frame past it: in
// a movie whose key frames open their groups, the frames just before one lead its group, and a
// seek to them lands on the key frame. Their videos stay where they stopped short instead.
const endSeekOvershoots = new Set<string>();

// The media time of the newest frame each motion video presented in its latest pass: what the
// screen may still show after a pause or a seek the web view has not yet carried out.
const lastPresented = new WeakMap<HTMLVideoElement, number>();

/** How long a pass waits for every video to show its start frame before it asks them to play. */
export const cueLimitMs = 3000;
/** How long a slot that shows no new frame may hold the clock before the pass goes on without it. */
export const stallLimitMs = 3000;
/** How long a pass at its end waits for a seek to a video's last frame to land. */
export const endSeekWaitMs = 250;

// How far a video goes on after it is asked to pause, as the web view has shown it at the latest
// passes' ends (one frame on a quiet machine: the frame it has already handed on), in seconds of
// the movie: a pass asks each video to stop that far before its last frame, or one step of its
// frames where those come further apart (a busy machine presents every second or third frame),
// so that it ends on its last frame and not past it. The largest of the last few, so a late
// pause makes the next stops earlier for a while.
const pauseLags: number[] = [];
const pauseLagsKept = 4;
/** How long the frames a video presents after a stop are watched. */
const pauseWatchMs = 400;

/** How far a video is expected to go on after it is asked to pause (s of the movie). */
export function pauseLagS(): number {
  return pauseLags.length > 0 ? Math.max(...pauseLags) : frameS;
}

/**
 * Notes how far past `shownS` (what it showed when asked to pause) a video went on. A frame a
 * seek brings (the end seek of a video that stopped short) is no frame it went on to: counted,
 * it made every later stop that much earlier, which again stopped short.
 */
function watchStop(video: HTMLVideoElement, shownS: number): void {
  let furthest = shownS;
  let sought = video.seeking;
  const seeking = () => (sought = true);
  video.addEventListener("seeking", seeking);
  const until = performance.now() + pauseWatchMs;
  const look = (_now: number, frame: VideoFrameCallbackMetadata) => {
    if (sought) return;
    furthest = Math.max(furthest, shownTime(video, frame));
    if (performance.now() < until) video.requestVideoFrameCallback(look);
  };
  video.requestVideoFrameCallback(look);
  setTimeout(() => {
    video.removeEventListener("seeking", seeking);
    pauseLags.push(Math.min(4 * frameS, Math.max(0, furthest - shownS)));
    if (pauseLags.length > pauseLagsKept) pauseLags.shift();
  }, pauseWatchMs);
}

/**
 * When to ask a playing video to pause so that it ends on its last frame (`holdAt`, half a
 * frame past that frame's time) and not past it: ms from now, at once where 0 or less. Its
 * newest frame (`shownS`) was presented `sinceMs` ago; it goes on `leadS` after it is asked,
 * so it is asked that far before its last frame, less another half frame: a pause that lands
 * a frame early ends one frame short, which the seek to `holdAt` mends, where one that lands
 * late would show a frame past the window.
 */
export function stopInMs(holdAt: number, shownS: number, sinceMs: number, leadS: number): number {
  const askAtS = holdAt - frameS - leadS;
  return (askAtS - shownS) * 1000 - sinceMs;
}

/**
 * The count of frames a video has handed on to be shown, where the web view keeps one. Only
 * its changes are read: the desktop shell's web view starts it anew after a seek, and its
 * count of dropped frames goes up and down.
 */
function renderedFrames(video: HTMLVideoElement): number | undefined {
  const quality = typeof video.getVideoPlaybackQuality === "function" ? video.getVideoPlaybackQuality() : undefined;
  return quality?.totalVideoFrames;
}

/**
 * A motion video in a pass. The clock follows the frame it shows: where the web view says
 * which frame it presented (video frame callbacks), that frame's media time. A loaded machine
 * has a player present its frames a while after its current time says, not the same while
 * for every player: slots whose current times agreed showed frames three apart. Until a
 * presented frame is told (or where none ever is), the frames a video hands on to be shown
 * (its playback quality), where the web view counts them: the desktop shell's web view
 * advances a video's current time with its player's own clock even while the decoder falls
 * behind and the picture stands still. A new frame counted means the picture shows about the
 * time the video stands at; none counted since it was asked to play, its start frame.
 */
class PassVideo {
  private rendered: number | undefined;
  private presentedS: number | undefined;
  private lastShownS = -Infinity;
  private progressAt: number;
  /** Frames handed on since it was asked to play, where the web view counts them. */
  private handedOn: number | undefined;
  /** Stalled past `stallLimitMs`: no longer holds the clock in this pass. */
  dropped = false;

  /** Where it tells its presented frames: the pass stops it by them at its end. */
  readonly framesTold: boolean;
  /** Stopped for its last frame by its frames (`aimStop`). */
  private stopped = false;
  /** Its newest frame told in the pass, and when; the steps between its last few. */
  private newest: { shownS: number; at: number } | undefined;
  private steps: number[] = [];
  private stopTimer: ReturnType<typeof setTimeout> | undefined;
  /** Its end seek is watched for a frame past its window (`watchEndSeek`). */
  private endSeekWatched = false;

  /** How far apart its frames come lately: a frame, or more where frames are skipped. */
  private frameStepS(): number {
    return Math.min(6 * frameS, Math.max(frameS, ...this.steps));
  }

  /** The media time of the newest frame the web view presented during the pass. */
  private get presentedFrameS(): number | undefined {
    return lastPresented.get(this.video);
  }

  constructor(
    readonly video: HTMLVideoElement,
    readonly startS: number,
    /** The pass's length: the slot's window. */
    readonly windowS: number,
    private readonly inPass: () => boolean,
  ) {
    this.progressAt = performance.now();
    this.rendered = renderedFrames(video);
    this.framesTold = typeof video.requestVideoFrameCallback === "function";
    if (this.framesTold) {
      lastPresented.delete(video);
      const presented = (now: number, frame: VideoFrameCallbackMetadata) => {
        if (!inPass()) {
          clearTimeout(this.stopTimer);
          return;
        }
        const shownS = shownTime(video, frame);
        if (this.newest && shownS > this.newest.shownS) this.steps = [...this.steps.slice(-2), shownS - this.newest.shownS];
        lastPresented.set(video, shownS);
        this.newest = { shownS, at: now };
        this.aimStop(shownS, now);
        video.requestVideoFrameCallback(presented);
      };
      video.requestVideoFrameCallback(presented);
    }
  }

  /**
   * Stops it where it will show its last frame (`stopInMs`), at the time its newest frame
   * (`shownS`, presented at `presentedAt`) says it gets there, on a timer of its own. A look on
   * the next animation frame comes too late on a busy page, where those come a tenth of a
   * second and more apart; stopping that much ahead left the cells standing three to five
   * frames short of their windows' end.
   */
  private aimStop(shownS: number, presentedAt: number): void {
    clearTimeout(this.stopTimer);
    const { video } = this;
    if (this.handedOn === undefined || this.stopped || video.paused) return;
    const { holdAt } = passStops(this.startS, this.windowS, video.duration);
    const stop = () => {
      if (!this.inPass() || video.paused || this.stopped) return;
      this.stopped = true;
      // Measured from the moment the pause is asked of the web view (a play under way holds it
      // back), against what the video shows then: its newest frame told, and the frames since
      // that its frames' pace says came (their callbacks run a while after they are presented).
      pauseVideo(video, () => {
        const { shownS: newest, at } = this.newest ?? { shownS, at: presentedAt };
        watchStop(video, newest + Math.floor((performance.now() - at) / (frameS * 1000)) * frameS);
      });
    };
    const inMs = stopInMs(holdAt, shownS, performance.now() - presentedAt, Math.max(pauseLagS(), this.frameStepS()));
    if (inMs <= 0) stop();
    else this.stopTimer = setTimeout(stop, inMs);
  }

  /** Its start frame is there and its player keeps pace: it can be asked to play. */
  get cued(): boolean {
    return !this.video.seeking && this.video.readyState >= 2 && keepsUp(this.video);
  }

  /** Asked to play: the frames it hands on from now are the pass's. */
  ask(refused: (error: unknown) => void): void {
    this.rendered = renderedFrames(this.video);
    this.handedOn = 0;
    playVideo(this.video).catch(refused);
  }

  /**
   * Its picture has moved on from its start frame: a frame presented past its start (the frame
   * a seek to the start shows lies at the start or before it). Where frames are only counted,
   * the second one handed on after it was asked to play: the desktop shell's web view hands the
   * start frame on again as its player starts, with the player's clock already running.
   */
  get moved(): boolean {
    if (this.presentedFrameS !== undefined) return this.presentedFrameS > this.startS + 0.001;
    return this.rendered === undefined ? this.lastShownS > this.startS : (this.handedOn ?? 0) >= 2;
  }

  /** As the clock reads it now; notes when its picture last moved on. */
  slot(now: number): PassSlot {
    const { video } = this;
    let shownS: number;
    const rendered = renderedFrames(video);
    if (this.presentedFrameS !== undefined) {
      // A frame presented before a seek still under way is not where the video stands.
      shownS = video.seeking ? this.startS : this.presentedFrameS;
    } else if (rendered === undefined) {
      shownS = video.seeking ? this.startS : video.currentTime;
    } else {
      if (rendered !== this.rendered && !video.seeking) {
        this.presentedS = video.currentTime;
        // A count started anew (after a seek) counts as one frame.
        if (this.handedOn !== undefined) this.handedOn += this.rendered !== undefined && rendered > this.rendered ? rendered - this.rendered : 1;
      }
      this.rendered = rendered;
      shownS = this.presentedS ?? (video.paused && !video.seeking ? video.currentTime : this.startS);
    }
    if (shownS > this.lastShownS) {
      this.lastShownS = shownS;
      this.progressAt = now;
    }
    return {
      video,
      shownS,
      startS: this.startS,
      stopped: this.stopped,
      seekOvershoots: endSeekOvershoots.has(movieOf(video)),
      ...passStops(this.startS, this.windowS, video.duration),
    };
  }

  /**
   * Notes its movie where the seek on to its last frame shows a frame past its window (once a
   * pass: a seek asked while a play settles is asked again at the next look).
   */
  private watchEndSeek(): void {
    if (this.endSeekWatched) return;
    this.endSeekWatched = true;
    const { video } = this;
    const movie = movieOf(video);
    // Read with the lead its movie has now: the frame the seek brings teaches it anew, as if it
    // showed the frame sought.
    const lead = leadOf(video);
    const look = (_now: number, frame: VideoFrameCallbackMetadata) => {
      if (video.seeking) video.requestVideoFrameCallback(look);
      else if (pastWindow(this.startS, this.windowS, frame.mediaTime - lead)) endSeekOvershoots.add(movie);
    };
    video.addEventListener("seeked", () => video.requestVideoFrameCallback(look), { once: true });
  }

  /** How long its picture has stood on one frame. */
  stalledMs(now: number): number {
    return now - this.progressAt;
  }

  follow(slot: PassSlot, clock: number, stepS: number, refused: (error: unknown) => void): void {
    const { video } = this;
    const step = motionStep(slot, clock, this.framesTold ? 0 : stepS);
    if (step.kind === "hold") {
      if (step.seekTo === undefined) pauseVideo(video);
      else {
        parkVideo(video, step.seekTo);
        if (step.seekTo > slot.shownS && this.framesTold) this.watchEndSeek();
      }
    } else if (step.kind === "run" && video.paused) {
      // One cued late is asked now; one that waited on its frame goes on.
      if (this.handedOn === undefined) this.ask(refused);
      else playVideo(video).catch(refused);
    }
  }
}

function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia("(prefers-reduced-motion: reduce)").matches;
  } catch {
    return false;
  }
}

export function usePreviewPlayback(input: PreviewPlaybackInput) {
  const { stageRef, clips, slots, coverTimeMs, outputDurationMs, busy } = input;
  const filled = clips.some(Boolean);
  const motionVideos = useRef(new Map<string, HTMLVideoElement>());
  const coverVideos = useRef(new Map<string, HTMLVideoElement>());

  const [playing, setPlaying] = useState(false);
  const [coverShown, setCoverShown] = useState(true);
  const [settling, setSettling] = useState(false);
  const [playhead, setPlayhead] = useState(coverTimeMs / outputDurationMs);
  const [holding, setHolding] = useState(false);
  const [motionShown, setMotionShown] = useState(false);
  const [readiness, setReadiness] = useState(0);
  const [reducedMotion, setReducedMotion] = useState(prefersReducedMotion);

  // Values the animation callbacks read at the moment they run.
  const live = useRef({ clips, slots, coverTimeMs, outputDurationMs, reducedMotion, playing, motionShown, busy });
  live.current = { clips, slots, coverTimeMs, outputDurationMs, reducedMotion, playing, motionShown, busy };
  const playCounter = useRef(0);
  const settleCounter = useRef(0);
  const frameRequest = useRef<number | undefined>(undefined);
  const settleFrame = useRef<number | undefined>(undefined);
  const settleTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const holdPointer = useRef<number | null>(null);

  useEffect(() => {
    let query: MediaQueryList | undefined;
    try {
      query = window.matchMedia("(prefers-reduced-motion: reduce)");
    } catch {
      return;
    }
    const onChange = () => setReducedMotion(query!.matches);
    query.addEventListener?.("change", onChange);
    return () => query!.removeEventListener?.("change", onChange);
  }, []);

  const filledEntries = useCallback(() => {
    const { clips: current, slots: currentSlots } = live.current;
    return currentSlots
      .map((slot, index) => ({ slot, clip: current[index] }))
      .filter((e): e is { slot: TemplateSlot; clip: SlotClip } => !!e.clip);
  }, []);

  /**
   * The stage at rest: every cover-frame video on its slot's key frame (for `slotId`, on `time`
   * instead), every motion video on its slot's start, cued for the next pass.
   */
  const seekToCovers = useCallback(
    (time?: number, slotId?: string, which: "all" | "motion" | "cover" = "all") => {
      for (const { slot, clip } of filledEntries()) {
        const start = clip.startTimeMs / 1000;
        const offset = time !== undefined && slot.id === slotId ? time : (clip.coverTimeMs ?? defaultCoverTimeMs) / 1000;
        const motion = which !== "cover" ? motionVideos.current.get(slot.id) : undefined;
        const cover = which !== "motion" ? coverVideos.current.get(slot.id) : undefined;
        // One playing by itself to show it keeps pace goes back to its start once it has.
        if (motion && motion.readyState >= 1 && !warming.has(motion)) parkVideo(motion, start);
        if (cover && cover.readyState >= 1) parkVideo(cover, start + offset);
      }
    },
    [filledEntries],
  );

  const pauseMotion = useCallback(() => {
    for (const video of motionVideos.current.values()) if (!warming.has(video)) pauseVideo(video);
  }, []);

  /**
   * A filled slot's motion video with its data that has not yet shown it keeps pace plays by
   * itself until it has (its end bumps the readiness), unless something else has the stage;
   * `only` picks the videos to start (every filled slot's where none is given).
   */
  const warmNew = useCallback(
    (only?: (video: HTMLVideoElement) => boolean) => {
      if (live.current.busy) return;
      const windowS = live.current.outputDurationMs / 1000;
      for (const { slot, clip } of filledEntries()) {
        const video = motionVideos.current.get(slot.id);
        if (video && !video.seeking && (!only || only(video))) warmUp(video, clip.startTimeMs / 1000, windowS, () => setReadiness((n) => n + 1));
      }
    },
    [filledEntries],
  );

  // The key frames brought in at once at a settle fade again as usual.
  const unmarkPastWindow = useCallback(() => {
    for (const cover of coverVideos.current.values()) delete cover.dataset.pastWindow;
  }, []);

  const cancelSettle = useCallback(() => {
    settleCounter.current += 1;
    unmarkPastWindow();
    if (settleTimer.current !== undefined) clearTimeout(settleTimer.current);
    if (settleFrame.current !== undefined) cancelAnimationFrame(settleFrame.current);
    settleTimer.current = undefined;
    settleFrame.current = undefined;
    setSettling(false);
  }, [unmarkPastWindow]);

  const stopFrames = useCallback(() => {
    if (frameRequest.current !== undefined) cancelAnimationFrame(frameRequest.current);
    frameRequest.current = undefined;
  }, []);

  const settleToCover = useCallback(
    (from?: number) => {
      playCounter.current += 1;
      cancelSettle();
      stopFrames();
      pauseMotion();
      setPlaying(false);
      setMotionShown(false);
      setCoverShown(false);
      setSettling(true);
      // The cover-frame videos rest on the key frame (set again here, in case), and fade in over
      // the paused motion; the motion videos go back to their starts once hidden.
      seekToCovers(undefined, undefined, "cover");
      const counter = ++settleCounter.current;
      // A pause the web view carries out late lets a motion video present frames past its
      // window under the fading key frame: that cell's key frame comes in at once. Judged by the
      // frame it presented last too: its current time may already say a seek back that the
      // screen does not show yet.
      const windowS = live.current.outputDurationMs / 1000;
      let watching = true;
      for (const { slot, clip } of filledEntries()) {
        const motion = motionVideos.current.get(slot.id);
        const cover = coverVideos.current.get(slot.id);
        if (!motion || !cover) continue;
        const startS = clip.startTimeMs / 1000;
        const past = (mediaS: number) => {
          if (!pastWindow(startS, windowS, mediaS)) return false;
          cover.dataset.pastWindow = "";
          return true;
        };
        if (past(Math.max(motion.currentTime, lastPresented.get(motion) ?? 0)) || typeof motion.requestVideoFrameCallback !== "function") continue;
        const look = (_now: number, frame: VideoFrameCallbackMetadata) => {
          if (watching && settleCounter.current === counter && !past(shownTime(motion, frame))) motion.requestVideoFrameCallback(look);
        };
        motion.requestVideoFrameCallback(look);
      }
      const { reducedMotion: reduced, coverTimeMs: cover, outputDurationMs: duration } = live.current;
      const T = reduced ? 0 : 380;
      const target = cover / duration;
      let start: number | undefined;
      let p = from;
      const step = (now: number) => {
        if (settleCounter.current !== counter) return;
        if (start === undefined) start = now;
        if (p === undefined) p = target;
        const k = T === 0 ? 1 : Math.min(1, (now - start) / T);
        setPlayhead(p + (target - p) * (1 - (1 - k) ** 3));
        if (k < 1) settleFrame.current = requestAnimationFrame(step);
      };
      setPlayhead((current) => {
        if (p === undefined) p = current;
        return current;
      });
      settleFrame.current = requestAnimationFrame(step);
      settleTimer.current = setTimeout(() => {
        if (settleCounter.current !== counter) return;
        watching = false;
        seekToCovers(undefined, undefined, "motion");
        if (settleFrame.current !== undefined) cancelAnimationFrame(settleFrame.current);
        setPlayhead(target);
        setSettling(false);
        setCoverShown(true);
        unmarkPastWindow();
      }, T);
    },
    [cancelSettle, filledEntries, pauseMotion, seekToCovers, stopFrames, unmarkPastWindow],
  );

  const gestureRef = useRef<HoldToPreviewGesture | null>(null);

  const playPreview = useCallback(() => {
    const entries = filledEntries();
    if (entries.length === 0) return;
    const counter = ++playCounter.current;
    cancelSettle();
    stopFrames();
    // A refused play (the preview cannot be decoded) returns the stage to its cover; a play
    // interrupted by the pass's own pause is no refusal.
    const refused = (error: unknown) => {
      if (playCounter.current !== counter || (error instanceof DOMException && error.name === "AbortError")) return;
      stopFrames();
      pauseMotion();
      setPlaying(false);
      setMotionShown(false);
      setCoverShown(true);
      setPlayhead(live.current.coverTimeMs / live.current.outputDurationMs);
      seekToCovers();
    };
    // Every slot follows the clock, one still loading too: it is cued on its start once its
    // length is known, and until it shows its start the pass waits for it like for any other
    // (played from wherever it stood, it ran the whole pass behind the others).
    const current = () => playCounter.current === counter;
    const following: PassVideo[] = [];
    for (const { slot, clip } of entries) {
      const video = motionVideos.current.get(slot.id);
      if (!video) continue;
      const start = clip.startTimeMs / 1000;
      if (video.error) {
        // A movie that failed to load is refused at once, which ends the pass.
        playVideo(video).catch(refused);
        continue;
      }
      // One playing by itself to show it keeps pace parks on its start once it has.
      if (warming.has(video)) {
        // cued by its warm-up
      } else if (Number.isFinite(video.duration)) cueVideo(video, start);
      else video.addEventListener("loadedmetadata", () => current() && cueVideo(video, start), { once: true });
      mayWarmUpAgain(video);
      following.push(new PassVideo(video, start, live.current.outputDurationMs / 1000, current));
    }
    setCoverShown(false);
    // The pass starts at 0: the playhead leaves the key frame's place as the stage plays.
    setPlayhead(0);
    setPlaying(true);

    // The videos are asked to play together once every one shows its start frame and keeps
    // pace. One that has not yet shown it plays by itself first, under the key frames (once in
    // a pass, as soon as it has its data; `warmUp` bounds it), and the pass waits for it; then
    // cueLimitMs more for every start frame (a video asked to play while its seek runs would
    // play on from where it stood and then jump back; one cued later starts when it can). One
    // whose warm-up did not show it plays with the others as it is, and warms up again once the
    // stage rests. The clock starts at once and runs with the wall clock, but never past the
    // frame the slowest slot shows (`nextClockS`): it stands until every slot has moved, and
    // again whenever one falls behind. A slot whose picture stands still for stallLimitMs no
    // longer holds it.
    const tried = new WeakSet<HTMLVideoElement>();
    const settled = (p: PassVideo) => p.cued || (tried.has(p.video) && !warming.has(p.video) && !p.video.seeking && p.video.readyState >= 2);
    let requested = performance.now();
    let endAt: number | undefined;
    let asked = false;
    let clock = 0;
    let last: number | undefined;
    let shown = 0;
    const step = (now: number) => {
      if (!current()) return;
      if (!asked) {
        warmNew((video) => !tried.has(video));
        for (const p of following) if (warming.has(p.video)) tried.add(p.video);
        if (following.some((p) => warming.has(p.video))) requested = now;
        if (!following.every(settled) && now - requested < cueLimitMs) {
          setPlayhead(0);
          frameRequest.current = requestAnimationFrame(step);
          return;
        }
        asked = true;
        for (const p of following) if (settled(p)) p.ask(refused);
      }
      const slots = following.map((p) => p.slot(now));
      if (last !== undefined) {
        following.forEach((p, i) => {
          if (!p.dropped && p.stalledMs(now) > stallLimitMs && holdsClock(slots[i], clock)) p.dropped = true;
        });
        clock = nextClockS(
          slots.filter((_, i) => !following[i].dropped),
          clock,
          (now - last) / 1000,
        );
      }
      const stepS = last === undefined ? 0 : (now - last) / 1000;
      last = now;
      // Once every slot's picture has moved on (or has nowhere to move, or no longer holds the
      // pass), the key frames give way: in this frame, not at a later render, so no more of the
      // motion is hidden.
      if (!live.current.motionShown && following.every((p, i) => p.moved || p.dropped || slots[i].startS >= slots[i].holdAt)) {
        flushSync(() => setMotionShown(true));
      }
      const D = live.current.outputDurationMs / 1000;
      // The playhead does not step back: it stands until the clock passes it.
      shown = Math.max(shown, Math.min(clock, D) / D);
      setPlayhead(shown);
      // A video sought on to its last frame at the end has that seek land first (a moment at
      // most): the settle would fade in over the frame it stopped short on.
      if (clock >= D && (!following.some((p) => p.video.seeking) || now - (endAt ??= now) > endSeekWaitMs)) {
        frameRequest.current = undefined;
        if (gestureRef.current?.isActive) playRef.current();
        else settleToCover(1);
        return;
      }
      following.forEach((p, i) => p.follow(slots[i], clock, stepS, refused));
      frameRequest.current = requestAnimationFrame(step);
    };
    frameRequest.current = requestAnimationFrame(step);
  }, [cancelSettle, filledEntries, pauseMotion, seekToCovers, settleToCover, stopFrames, warmNew]);
  const playRef = useRef(playPreview);
  playRef.current = playPreview;

  const scheduler = useMemo(() => new PreviewReplayScheduler(() => playRef.current()), []);
  if (!gestureRef.current) {
    gestureRef.current = new HoldToPreviewGesture(
      () => {
        setHolding(true);
        playRef.current();
      },
      () => {
        setHolding(false);
        settleRef.current();
      },
    );
  }
  const gesture = gestureRef.current;
  const settleRef = useRef(() => settleToCover());
  settleRef.current = () => settleToCover();

  const releaseHoldPointer = useCallback(() => {
    const id = holdPointer.current;
    holdPointer.current = null;
    if (id !== null && stageRef.current?.hasPointerCapture?.(id)) stageRef.current.releasePointerCapture(id);
  }, [stageRef]);

  const backToCover = useCallback(() => {
    gesture.clear();
    releaseHoldPointer();
    setHolding(false);
    playCounter.current += 1;
    cancelSettle();
    stopFrames();
    pauseMotion();
    setPlaying(false);
    setMotionShown(false);
    setCoverShown(true);
    setPlayhead(live.current.coverTimeMs / live.current.outputDurationMs);
    seekToCovers();
  }, [cancelSettle, gesture, pauseMotion, releaseHoldPointer, seekToCovers, stopFrames]);

  const layoutKey = makeLayoutKey(input.templateId, slots, input.canvasWidth, input.canvasHeight, outputDurationMs, clips);
  const clipKey = makeClipKey(clips);

  useEffect(() => {
    backToCover();
  }, [backToCover, input.selectedSlotId, clipKey, coverTimeMs, outputDurationMs, layoutKey, busy]);

  // A replay still due when an export opens is dropped: the person has moved on, and it would
  // otherwise play the moment the export is cancelled.
  useEffect(() => {
    if (input.isExportOpen) scheduler.cancel();
  }, [scheduler, input.isExportOpen]);
  // Whether every filled slot's motion video has its data is read once the cells hold their
  // videos: while a change renders, the map still holds the videos of the clips it replaced,
  // and their data started a replay before the new clip had any.
  // A new clip's motion video plays by itself first, from the moment it has its data, while the
  // stage rests (`videoReady`); the replay is due 180 ms after the data, and waits for that
  // warm-up as a pass (the two overlap).
  // While something else has the stage (an export, a drag, an edit) no video warms up: it would
  // take from that work the processor time of a playing movie, on llvmpipe a composite a frame.
  useEffect(() => {
    if (!busy) return;
    for (const video of motionVideos.current.values()) stopWarmUp(video);
  }, [busy]);
  useEffect(() => {
    if (!live.current.playing) warmNew();
    const ready = filledEntries().every(({ slot }) => (motionVideos.current.get(slot.id)?.readyState ?? 0) >= 2);
    scheduler.update(layoutKey, busy, filled && ready);
  }, [scheduler, filledEntries, filled, layoutKey, busy, readiness, warmNew]);

  // While a filled slot's motion video has yet to show it keeps pace (loading, or warming up),
  // and nothing else has the stage, the page's other movie decoding waits for it, and then for
  // the pass that follows until the stage rests: the strips and the lens of the new clip, drawn
  // as the replay began, set its player stumbling again. Held before the commit that placed a
  // clip is done, so the work that commit asks for finds it.
  const warmUpHold = useRef<(() => void) | undefined>(undefined);
  useLayoutEffect(() => {
    const pending =
      !busy &&
      (filledEntries().some(({ slot }) => {
        const video = motionVideos.current.get(slot.id);
        return !!video && !keepsUp(video);
      }) ||
        (!!warmUpHold.current && (playing || settling)));
    if (pending && !warmUpHold.current) warmUpHold.current = holdForWarmUp();
    else if (!pending && warmUpHold.current) {
      warmUpHold.current();
      warmUpHold.current = undefined;
    }
  }, [filledEntries, busy, readiness, clipKey, playing, settling]);
  useEffect(
    () => () => {
      warmUpHold.current?.();
      warmUpHold.current = undefined;
    },
    [],
  );

  // The stage going away: nothing it started may run after it.
  useEffect(
    () => () => {
      playCounter.current += 1;
      settleCounter.current += 1;
      if (settleTimer.current !== undefined) clearTimeout(settleTimer.current);
      if (settleFrame.current !== undefined) cancelAnimationFrame(settleFrame.current);
      if (frameRequest.current !== undefined) cancelAnimationFrame(frameRequest.current);
      scheduler.cancel();
      gestureRef.current?.clear();
    },
    [scheduler],
  );

  // Sound: each slot's own, softer when several play at once.
  const sound = soundFor(clips);
  useEffect(() => {
    slots.forEach((slot, index) => {
      const video = motionVideos.current.get(slot.id);
      if (!video || !clips[index]) return;
      video.muted = sound[index].muted || warming.has(video);
      video.volume = sound[index].volume;
    });
  });

  // While nothing moves on the stage, Space means play: a pass still waiting for its pictures
  // to move (a new clip warming up under its key frame) is kept, however often it is pressed.
  const togglePreview = useCallback(() => {
    scheduler.cancel();
    gesture.clear();
    setHolding(false);
    if (!live.current.playing) playPreview();
    else if (live.current.motionShown) settleToCover();
  }, [gesture, playPreview, scheduler, settleToCover]);

  // Space toggles the preview unless a control or another dialog has the key.
  useEffect(() => {
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key !== " " && event.code !== "Space") return;
      if (event.repeat) return;
      const target = event.target instanceof Element ? event.target : null;
      if (target?.closest('button, a, input, textarea, select, [role="button"], [role="radio"], [role="slider"], [contenteditable=""], [contenteditable="true"]')) return;
      const dialogs = [...document.querySelectorAll('[role="dialog"]')].filter((d) => d !== stageRef.current);
      if (dialogs.length > 0) return;
      event.preventDefault();
      togglePreview();
    };
    const onBlur = () => gestureRef.current?.cancel();
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("blur", onBlur);
    };
  }, [togglePreview, stageRef]);

  /** Stops any motion and parks the stage on a key frame of `ms`, for `slotId`'s videos. */
  const parkOnKeyFrame = (ms: number, slotId: string | undefined) => {
    cancelSettle();
    playCounter.current += 1;
    stopFrames();
    pauseMotion();
    setPlaying(false);
    setMotionShown(false);
    setCoverShown(true);
    setPlayhead(ms / outputDurationMs);
    if (slotId) seekToCovers(ms / 1000, slotId);
  };

  // ---- press and hold on the stage ------------------------------------------------------

  const onStagePointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    const target = event.target as Element;
    const counts = target === event.currentTarget || holdSurfaces.some((c) => target.classList?.contains(c));
    if (!counts || !event.isPrimary || event.button !== 0 || busy) return;
    if (!filled) {
      input.onSelectSlot(null);
      return;
    }
    event.preventDefault();
    scheduler.cancel();
    stageRef.current?.focus({ preventScroll: true });
    event.currentTarget.setPointerCapture?.(event.pointerId);
    holdPointer.current = event.pointerId;
    gesture.begin(event.clientX, event.clientY);
  };
  const onStagePointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (holdPointer.current === event.pointerId) gesture.move(event.clientX, event.clientY);
  };
  const onStagePointerUp = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (holdPointer.current !== event.pointerId) return;
    holdPointer.current = null;
    if (gesture.release()) input.onSelectSlot(null);
  };
  const onStagePointerCancel = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (holdPointer.current !== event.pointerId) return;
    holdPointer.current = null;
    gesture.cancel();
  };

  const state: PlaybackState = playing ? "playing" : settling ? "settling" : coverShown ? "cover" : "paused";
  return {
    state,
    settling,
    playhead,
    holding,
    /** The pass's pictures have moved: the key frames give way to them. */
    motionShown,
    reducedMotion,
    sound,
    motionVideos,
    coverVideos,
    /** Whether the motion plays now (read when a video's metadata arrives). */
    isPlaying: () => live.current.playing,
    /**
     * A motion video got its data or finished a seek: it tells its lead, a new one warms up at
     * once while the stage rests, and the replay may be due.
     */
    videoReady: (video: HTMLVideoElement) => {
      learnLead(video);
      if (!live.current.playing) warmNew((v) => v === video);
      setReadiness((n) => n + 1);
    },
    parkOnKeyFrame,
    stageHandlers: {
      onPointerDown: onStagePointerDown,
      onPointerMove: onStagePointerMove,
      onPointerUp: onStagePointerUp,
      onPointerCancel: onStagePointerCancel,
      onLostPointerCapture: onStagePointerCancel,
    },
  };
}
