// The stage's playback: the collage's Live motion played once by itself after every layout
// change, on press and hold of the stage, or by Space, and settled back on the key frame.
//
// Playback runs on animation frames against the monotonic clock; late callbacks are dropped by
// the play and settle counters. Each filled cell holds two videos on the same preview: the
// motion video, which plays, and the cover-frame video, parked on the key frame so settling can
// cross-fade to it at once. While a pass plays, every motion video is held to the stage's clock
// (`motionStep`) and the clock waits for a slot that falls a little behind (`clockSlipS`), so
// the slots stay together and their frames only move forward.

import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import type { SlotClip } from "./editor-state";
import { clipKey as makeClipKey, clockSlipS, HoldToPreviewGesture, layoutKey as makeLayoutKey, motionStep, PreviewReplayScheduler, soundFor, type ClockedVideo } from "./playback";
import type { TemplateSlot } from "./templates";
import { defaultCoverTimeMs } from "./time";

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

/**
 * Makes a video that has played to its end seekable again. The desktop shell's web view leaves
 * a seek of such a video unfinished once it has rested at its end for a moment (it goes on
 * showing its last frame); asked to play first, it seeks as usual.
 */
function wakeAtEnd(video: HTMLVideoElement): void {
  if (!video.ended) return;
  video.play()?.catch(() => {});
  video.pause();
}

// The newest time a video was parked on while its seek still ran: only that one is sought
// next, the ones between are dropped.
const waitingParks = new WeakMap<HTMLVideoElement, number>();

// How long each stage video's last seek took, from its seeking to its seeked event.
const seekCosts = new WeakMap<HTMLVideoElement, number>();
const timedVideos = new WeakSet<HTMLVideoElement>();

function timeSeeks(video: HTMLVideoElement): void {
  if (timedVideos.has(video)) return;
  timedVideos.add(video);
  let since: number | undefined;
  video.addEventListener("seeking", () => (since = performance.now()));
  video.addEventListener("seeked", () => {
    if (since !== undefined) seekCosts.set(video, (performance.now() - since) / 1000);
    since = undefined;
  });
}

/**
 * Pauses a video and parks it on a time (short of its end). It seeks only when it shows
 * another time; while a seek runs, the newest time waits for it, so editing that changes the
 * key frame or the layout on every frame queues no seeks.
 */
export function parkVideo(video: HTMLVideoElement, seconds: number): void {
  video.pause();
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
  seekUnlessThere(video, target);
}

function seekUnlessThere(video: HTMLVideoElement, target: number): void {
  if (!video.seeking && Math.abs(video.currentTime - target) < 0.001) return;
  timeSeeks(video);
  wakeAtEnd(video);
  video.currentTime = target;
}

/** Seeks a video to where a pass starts it, in place of any seek running or waiting. */
function cueVideo(video: HTMLVideoElement, seconds: number): void {
  waitingParks.delete(video);
  video.pause();
  seekUnlessThere(video, seekTarget(video, seconds));
}

/** How long a pass waits for its videos to show their first frames before its clock runs. */
export const cueLimitMs = 500;

/** A motion video in a pass, held to the stage's clock frame by frame (`motionStep`). */
class PassVideo {
  constructor(
    readonly video: HTMLVideoElement,
    readonly startS: number,
  ) {}

  /** Where the clock wants it, for `clockSlipS`. */
  clocked(expected: number): ClockedVideo {
    return { video: this.video, expected, holdAt: this.holdAt(), seekCostS: seekCosts.get(this.video) };
  }

  follow(expected: number, refused: (error: unknown) => void): void {
    const { video } = this;
    const step = motionStep(video, expected, this.holdAt(), seekCosts.get(video));
    if (step.kind === "hold") {
      if (!video.paused) video.pause();
      if (step.seekTo !== undefined) video.currentTime = step.seekTo;
    } else if (step.kind === "seek") {
      timeSeeks(video);
      video.currentTime = step.to;
    } else if (step.kind === "run" && video.paused) {
      video.play().catch(refused);
    }
  }

  private holdAt(): number {
    return Math.max(0, this.video.duration - 0.04);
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
  const [readiness, setReadiness] = useState(0);
  const [reducedMotion, setReducedMotion] = useState(prefersReducedMotion);

  // Values the animation callbacks read at the moment they run.
  const live = useRef({ clips, slots, coverTimeMs, outputDurationMs, reducedMotion, playing });
  live.current = { clips, slots, coverTimeMs, outputDurationMs, reducedMotion, playing };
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

  const seekToCovers = useCallback(
    (time?: number, slotId?: string, which: "all" | "motion" | "cover" = "all") => {
      for (const { slot, clip } of filledEntries()) {
        const offset = time !== undefined && slot.id === slotId ? time : (clip.coverTimeMs ?? defaultCoverTimeMs) / 1000;
        const videos = [which !== "cover" ? motionVideos.current.get(slot.id) : undefined, which !== "motion" ? coverVideos.current.get(slot.id) : undefined];
        for (const video of videos) {
          if (video && video.readyState >= 1) parkVideo(video, clip.startTimeMs / 1000 + offset);
        }
      }
    },
    [filledEntries],
  );

  const pauseMotion = useCallback(() => {
    for (const video of motionVideos.current.values()) video.pause();
  }, []);

  const cancelSettle = useCallback(() => {
    settleCounter.current += 1;
    if (settleTimer.current !== undefined) clearTimeout(settleTimer.current);
    if (settleFrame.current !== undefined) cancelAnimationFrame(settleFrame.current);
    settleTimer.current = undefined;
    settleFrame.current = undefined;
    setSettling(false);
  }, []);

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
      setCoverShown(false);
      setSettling(true);
      // Only the hidden cover-frame videos move now, so they fade in over the paused motion.
      seekToCovers(undefined, undefined, "cover");
      const counter = ++settleCounter.current;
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
        seekToCovers(undefined, undefined, "motion");
        if (settleFrame.current !== undefined) cancelAnimationFrame(settleFrame.current);
        setPlayhead(target);
        setSettling(false);
        setCoverShown(true);
      }, T);
    },
    [cancelSettle, pauseMotion, seekToCovers, stopFrames],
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
      setCoverShown(true);
      seekToCovers();
    };
    // A video whose length is not known yet just plays; the others follow the clock.
    const following: PassVideo[] = [];
    for (const { slot, clip } of entries) {
      const video = motionVideos.current.get(slot.id);
      if (!video) continue;
      if (!Number.isFinite(video.duration)) {
        video.play().catch(refused);
        continue;
      }
      cueVideo(video, clip.startTimeMs / 1000);
      following.push(new PassVideo(video, clip.startTimeMs / 1000));
    }
    setCoverShown(false);
    setPlaying(true);

    // The clock runs from the moment the videos move: they are asked to play together once
    // every one shows its start frame (or after cueLimitMs; a video asked to play while its
    // seek runs would play on from where it stood and then jump back), and the clock starts
    // with them (or after cueLimitMs more), set back to the slowest, so no slot begins behind.
    const requested = performance.now();
    let asked: number | undefined;
    let started: number | undefined;
    let shown = 0;
    const step = (now: number) => {
      if (playCounter.current !== counter) return;
      if (asked === undefined && (following.every(({ video }) => !video.seeking && video.readyState >= 2) || now - requested >= cueLimitMs)) {
        asked = now;
        for (const { video } of following) if (!video.seeking) video.play().catch(refused);
      }
      if (started === undefined) {
        const moved = following.map(({ video, startS }) => (video.paused || video.seeking ? 0 : video.currentTime - startS));
        if (asked === undefined || (moved.some((m) => m <= 0) && now - asked < cueLimitMs)) {
          setPlayhead(0);
          frameRequest.current = requestAnimationFrame(step);
          return;
        }
        started = now - (moved.length > 0 ? Math.max(0, Math.min(...moved)) : 0) * 1000;
      }
      const D = live.current.outputDurationMs / 1000;
      const clock = Math.max(0, (now - started) / 1000);
      started += clockSlipS(following.map((p) => p.clocked(p.startS + clock))) * 1000;
      const elapsed = Math.max(0, (now - started) / 1000);
      // The playhead does not step back with the clock: it stands until the clock passes it.
      shown = Math.max(shown, Math.min(elapsed, D) / D);
      setPlayhead(shown);
      if (elapsed >= D) {
        frameRequest.current = undefined;
        if (gestureRef.current?.isActive) playRef.current();
        else settleToCover(1);
        return;
      }
      for (const p of following) p.follow(p.startS + elapsed, refused);
      frameRequest.current = requestAnimationFrame(step);
    };
    frameRequest.current = requestAnimationFrame(step);
  }, [cancelSettle, filledEntries, pauseMotion, seekToCovers, settleToCover, stopFrames]);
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
    setCoverShown(true);
    setPlayhead(live.current.coverTimeMs / live.current.outputDurationMs);
    seekToCovers();
  }, [cancelSettle, gesture, pauseMotion, releaseHoldPointer, seekToCovers, stopFrames]);

  const layoutKey = makeLayoutKey(input.templateId, slots, input.canvasWidth, input.canvasHeight, outputDurationMs, clips);
  const clipKey = makeClipKey(clips);

  useEffect(() => {
    backToCover();
  }, [backToCover, input.selectedSlotId, clipKey, coverTimeMs, outputDurationMs, layoutKey, busy]);

  const ready =
    filled &&
    slots.every((slot, index) => {
      if (!clips[index]) return true;
      const video = motionVideos.current.get(slot.id);
      return !!video && video.readyState >= 2;
    });
  // A replay still due when an export opens is dropped: the person has moved on, and it would
  // otherwise play the moment the export is cancelled.
  useEffect(() => {
    if (input.isExportOpen) scheduler.cancel();
  }, [scheduler, input.isExportOpen]);
  useEffect(() => {
    scheduler.update(layoutKey, busy, ready);
  }, [scheduler, layoutKey, busy, ready, readiness]);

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
      video.muted = sound[index].muted;
      video.volume = sound[index].volume;
    });
  });

  const togglePreview = useCallback(() => {
    scheduler.cancel();
    gesture.clear();
    setHolding(false);
    if (live.current.playing) settleToCover();
    else playPreview();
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
    reducedMotion,
    sound,
    motionVideos,
    coverVideos,
    /** Whether the motion plays now (read when a video's metadata arrives). */
    isPlaying: () => live.current.playing,
    /** A video became ready or finished a seek: the replay may be due. */
    videoReady: () => setReadiness((n) => n + 1),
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
