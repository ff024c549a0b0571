// The stage's playback: the collage's Live motion played once by itself after every layout
// change, on press and hold of the stage, or by Space, and settled back on the key frame.
//
// Playback runs on animation frames against the monotonic clock; late callbacks are dropped by
// the play and settle counters. Each filled cell holds two videos on the same preview: the
// motion video, which plays, and the cover-frame video, parked on the key frame so settling can
// cross-fade to it at once.

import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import type { SlotClip } from "./editor-state";
import { clipKey as makeClipKey, HoldToPreviewGesture, layoutKey as makeLayoutKey, PreviewReplayScheduler, soundFor } from "./playback";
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
          if (!video || video.readyState < 1) continue;
          video.pause();
          video.currentTime = seekTarget(video, clip.startTimeMs / 1000 + offset);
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
    for (const { slot, clip } of entries) {
      const video = motionVideos.current.get(slot.id);
      if (!video) continue;
      if (Number.isFinite(video.duration)) {
        video.pause();
        video.currentTime = seekTarget(video, clip.startTimeMs / 1000);
      }
      video.play().catch(() => {
        if (playCounter.current !== counter) return;
        stopFrames();
        pauseMotion();
        setPlaying(false);
        setCoverShown(true);
        seekToCovers();
      });
    }
    const started = performance.now();
    setCoverShown(false);
    setPlaying(true);
    const step = (now: number) => {
      if (playCounter.current !== counter) return;
      const D = live.current.outputDurationMs / 1000;
      const elapsed = Math.max(0, (now - started) / 1000);
      setPlayhead(Math.min(elapsed, D) / D);
      if (elapsed >= D) {
        frameRequest.current = undefined;
        if (gestureRef.current?.isActive) playRef.current();
        else settleToCover(1);
        return;
      }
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
