// The canvas stage: the collage at the output ratio with one cell per template slot, where
// clips are placed, panned, zoomed and given sound, and where the collage previews its Live
// motion (press and hold, Space, or once by itself after every layout change).
//
// Playback runs on animation frames against the monotonic clock; late callbacks are dropped by
// the play and settle counters. Each filled cell holds two videos on the same preview: the
// motion video, which plays, and the cover-frame video, parked on the key frame so settling can
// cross-fade to it at once. Both carry crossOrigin "anonymous" (the loopback server's CORS
// answer keeps frames drawable).

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type DragEvent, type KeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { CollapseGlyph, CrossGlyph, ExpandGlyph, PictureGlyph, PlusGlyph, ResetGlyph, RingsGlyph, SpeakerGlyph } from "../ui/glyphs";
import { clampScale, type SlotClip } from "./editor-state";
import { clipKey as makeClipKey, dragCrop, HoldToPreviewGesture, layoutKey as makeLayoutKey, PreviewReplayScheduler, slotLayout, soundFor } from "./playback";
import { clampRatio, reduceRatio, type CollageTemplate, type RatioSize, type TemplateSlot } from "./templates";
import { coverLimitMs, defaultCoverTimeMs, imageFilePattern } from "./time";

export type PlaybackState = "playing" | "settling" | "cover" | "paused";

/** What the stage hands the key-frame control under its canvas. */
export interface KeyFrameControlProps {
  /** The selected slot's clip, else the first filled one, else none. */
  clip: SlotClip | null;
  coverTimeMs: number;
  maximumCoverMs: number;
  outputDurationMs: number;
  playhead: number;
  reducedMotion: boolean;
  onChange(timeMs: number): void;
  onEditingChange(editing: boolean): void;
}

export interface PreviewStageProps {
  clips: ReadonlyArray<SlotClip | null>;
  template: CollageTemplate;
  canvasWidth: number;
  canvasHeight: number;
  selectedSlotId: string | null;
  selectedSourceId: string | null;
  pointerDropTargetSlotId: string | null;
  isSourceDragging: boolean;
  isTimelineEditing: boolean;
  /** An export dialog covers the stage: it rests on the key frame and plays nothing unseen. */
  isExportOpen?: boolean;
  coverTimeMs: number;
  outputDurationMs: number;
  customRatio?: RatioSize;
  /** Desktop mode: dropped files arrive through the shell's drop event, not as HTML drops. */
  desktop: boolean;
  onCanvasRatioChange?(ratio: RatioSize): void;
  onSelectSlot(slotId: string | null): void;
  onDropSource(slotId: string, clipId: string): void;
  onClearSlot(slotId: string): void;
  onCropChange(slotId: string, x: number, y: number): void;
  onScaleChange(slotId: string, scale: number): void;
  onAudioEnabledChange(slotId: string, enabled: boolean): void;
  onReplaceCoverPhoto(slotId: string): void;
  onClearCoverPhoto(slotId: string): void;
  onDropCoverPhoto(slotId: string, file: File): void;
  onCoverTimeChange(ms: number): void;
  /** The key-frame control drawn in the bottom bar; the playhead alone without one. */
  renderKeyFrameControl?(props: KeyFrameControlProps): ReactNode;
}

interface CropDrag {
  slotId: string;
  pointerId: number;
  startX: number;
  startY: number;
  centerX: number;
  centerY: number;
}

const holdSurfaces = ["preview-controls", "preview-scrubber", "film-keyframe-control", "source-monitor-bar"];

function slotAt(slots: readonly TemplateSlot[], fx: number, fy: number): TemplateSlot | undefined {
  return slots.find((s) => fx >= s.x && fx <= s.x + s.width && fy >= s.y && fy <= s.y + s.height);
}

function cornerClass(slot: TemplateSlot): string {
  const left = slot.x <= 0.001;
  const top = slot.y <= 0.001;
  const right = slot.x + slot.width >= 0.999;
  const bottom = slot.y + slot.height >= 0.999;
  const corners: string[] = [];
  if (top && left) corners.push("round-tl");
  if (top && right) corners.push("round-tr");
  if (bottom && left) corners.push("round-bl");
  if (bottom && right) corners.push("round-br");
  return corners.join(" ");
}

function seekTarget(video: HTMLVideoElement, seconds: number): number {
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

export function PreviewStage(props: PreviewStageProps) {
  const { clips, template, canvasWidth, canvasHeight, selectedSlotId, coverTimeMs, outputDurationMs } = props;
  const slots = template.slots;
  const filled = clips.some(Boolean);

  const stageRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLDivElement>(null);
  const shellRef = useRef<HTMLDivElement>(null);
  const monitorRef = useRef<HTMLDivElement>(null);
  const bottomRef = useRef<HTMLDivElement>(null);
  const motionVideos = useRef(new Map<string, HTMLVideoElement>());
  const coverVideos = useRef(new Map<string, HTMLVideoElement>());

  const [fullscreen, setFullscreen] = useState(false);
  const [ratioDragging, setRatioDragging] = useState(false);
  const [cropDrag, setCropDrag] = useState<CropDrag | null>(null);
  const [keyframeEditing, setKeyframeEditing] = useState(false);
  const [htmlDropSlot, setHtmlDropSlot] = useState<string | null>(null);
  const [coverSizes, setCoverSizes] = useState<Record<string, { width: number; height: number }>>({});
  const [availableHeight, setAvailableHeight] = useState(360);

  const [playing, setPlaying] = useState(false);
  const [coverShown, setCoverShown] = useState(true);
  const [settling, setSettling] = useState(false);
  const [playhead, setPlayhead] = useState(coverTimeMs / outputDurationMs);
  const [holding, setHolding] = useState(false);
  const [readiness, setReadiness] = useState(0);
  const [reducedMotion, setReducedMotion] = useState(prefersReducedMotion);

  const busy = props.isTimelineEditing || !!props.isExportOpen || props.isSourceDragging || ratioDragging || cropDrag !== null || keyframeEditing;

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
  }, []);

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

  const layoutKey = makeLayoutKey(template.id, slots, canvasWidth, canvasHeight, outputDurationMs, clips);
  const clipKey = makeClipKey(clips);

  useEffect(() => {
    backToCover();
  }, [backToCover, selectedSlotId, clipKey, coverTimeMs, outputDurationMs, layoutKey, busy]);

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
    if (props.isExportOpen) scheduler.cancel();
  }, [scheduler, props.isExportOpen]);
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
  }, [togglePreview]);

  // Fullscreen ends with Escape.
  useEffect(() => {
    if (!fullscreen) return;
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") setFullscreen(false);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [fullscreen]);

  // The height left for the canvas, measured whenever the stage or its bars change size.
  useLayoutEffect(() => {
    const stage = stageRef.current;
    if (!stage) return;
    const measure = () => {
      const style = getComputedStyle(stage);
      const outer = (el: HTMLElement | null) => {
        if (!el) return 0;
        const s = getComputedStyle(el);
        return el.getBoundingClientRect().height + parseFloat(s.marginTop || "0") + parseFloat(s.marginBottom || "0");
      };
      const gap = parseFloat(style.rowGap || "0") || 0;
      const inner = stage.clientHeight - parseFloat(style.paddingTop || "0") - parseFloat(style.paddingBottom || "0");
      setAvailableHeight(Math.max(180, Math.floor(inner - outer(monitorRef.current) - outer(bottomRef.current) - 2 * gap)));
    };
    measure();
    if (typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(measure);
    for (const el of [stage, monitorRef.current, bottomRef.current]) if (el) observer.observe(el);
    return () => observer.disconnect();
  }, [fullscreen]);

  // ---- pointer on the canvas -----------------------------------------------------------

  const canvasFraction = (clientX: number, clientY: number) => {
    const rect = canvasRef.current?.getBoundingClientRect();
    if (!rect || rect.width === 0 || rect.height === 0) return undefined;
    return { fx: (clientX - rect.left) / rect.width, fy: (clientY - rect.top) / rect.height, rect };
  };

  const layoutOf = (slot: TemplateSlot, clip: SlotClip, useCover = false) => {
    const size = useCover ? coverSizes[clip.id] ?? { width: clip.width ?? 1, height: clip.height ?? 1 } : { width: clip.width ?? 1, height: clip.height ?? 1 };
    return slotLayout(size, clip.crop, slot, canvasWidth, canvasHeight);
  };

  const onCanvasPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest(".slot-actions, .canvas-ratio-handle")) return;
    const at = canvasFraction(event.clientX, event.clientY);
    if (!at) return;
    const slot = slotAt(slots, at.fx, at.fy);
    if (!slot) return;
    const index = slots.indexOf(slot);
    const clip = clips[index];
    if (!clip) {
      if (props.selectedSourceId) props.onDropSource(slot.id, props.selectedSourceId);
      else props.onSelectSlot(null);
      return;
    }
    props.onSelectSlot(slot.id);
    event.currentTarget.setPointerCapture?.(event.pointerId);
    setCropDrag({
      slotId: slot.id,
      pointerId: event.pointerId,
      startX: at.fx,
      startY: at.fy,
      centerX: clip.crop.normalizedCenterX,
      centerY: clip.crop.normalizedCenterY,
    });
  };

  const onCanvasPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (!cropDrag || event.pointerId !== cropDrag.pointerId) return;
    const at = canvasFraction(event.clientX, event.clientY);
    const index = slots.findIndex((s) => s.id === cropDrag.slotId);
    const clip = clips[index];
    if (!at || !clip) return;
    const slot = slots[index];
    const dx = (at.fx - cropDrag.startX) / slot.width;
    const dy = (at.fy - cropDrag.startY) / slot.height;
    const next = dragCrop(layoutOf(slot, clip), cropDrag.centerX, cropDrag.centerY, dx, dy);
    props.onCropChange(slot.id, next.x, next.y);
  };

  const endCropDrag = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (cropDrag && event.pointerId === cropDrag.pointerId) setCropDrag(null);
  };

  // Pinch zoom: Ctrl (or Command) with the wheel, on the slot under the pointer. The listener is
  // not passive so the page itself does not zoom.
  const wheelState = useRef({ clips, slots, onSelectSlot: props.onSelectSlot, onScaleChange: props.onScaleChange });
  wheelState.current = { clips, slots, onSelectSlot: props.onSelectSlot, onScaleChange: props.onScaleChange };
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
  }, []);

  const onCellKeyDown = (event: KeyboardEvent<HTMLDivElement>, slot: TemplateSlot, clip: SlotClip | null) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      if (clip) props.onSelectSlot(slot.id);
      else if (props.selectedSourceId) props.onDropSource(slot.id, props.selectedSourceId);
      return;
    }
    if (!clip) return;
    if (event.key === "Delete" || event.key === "Backspace") {
      event.preventDefault();
      props.onClearSlot(slot.id);
      return;
    }
    const step = event.shiftKey ? 0.05 : 0.015;
    const clamp = (v: number) => Math.min(1, Math.max(0, v));
    let { normalizedCenterX: x, normalizedCenterY: y } = clip.crop;
    if (event.key === "ArrowLeft") x = clamp(x - step);
    else if (event.key === "ArrowRight") x = clamp(x + step);
    else if (event.key === "ArrowUp") y = clamp(y - step);
    else if (event.key === "ArrowDown") y = clamp(y + step);
    else return;
    event.preventDefault();
    props.onCropChange(slot.id, x, y);
  };

  // HTML drops (browser mode only: in the shell a dropped file carries no path and arrives
  // through the shell's drop event instead, which places it under the drop point).
  const onCellDragOver = (event: DragEvent<HTMLDivElement>, slotId: string) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    setHtmlDropSlot(slotId);
  };
  const onCellDrop = (event: DragEvent<HTMLDivElement>, slotId: string, clip: SlotClip | null) => {
    event.preventDefault();
    setHtmlDropSlot(null);
    if (props.desktop || !clip) return;
    const file = [...event.dataTransfer.files].find((f) => imageFilePattern.test(f.name));
    if (file) props.onDropCoverPhoto(slotId, file);
  };

  // ---- press and hold on the stage ------------------------------------------------------

  const onStagePointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    const target = event.target as Element;
    const counts = target === event.currentTarget || holdSurfaces.some((c) => target.classList?.contains(c));
    if (!counts || !event.isPrimary || event.button !== 0 || busy) return;
    if (!filled) {
      props.onSelectSlot(null);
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
    if (gesture.release()) props.onSelectSlot(null);
  };
  const onStagePointerCancel = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (holdPointer.current !== event.pointerId) return;
    holdPointer.current = null;
    gesture.cancel();
  };

  // ---- custom ratio handles ----------------------------------------------------------------

  const ratioDrag = useRef<{ cx: number; cy: number; r0: number; dx0: number; dy0: number; pointerId: number } | null>(null);
  const onHandleDown = (event: ReactPointerEvent<HTMLSpanElement>) => {
    if (!event.isPrimary || event.button !== 0 || !props.customRatio) return;
    const rect = shellRef.current?.getBoundingClientRect();
    if (!rect || rect.width === 0) return;
    event.preventDefault();
    event.stopPropagation();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    const cx = rect.left + rect.width / 2;
    const cy = rect.top + rect.height / 2;
    ratioDrag.current = {
      cx,
      cy,
      r0: props.customRatio.width / props.customRatio.height,
      dx0: Math.max(10, Math.abs(event.clientX - cx)),
      dy0: Math.max(10, Math.abs(event.clientY - cy)),
      pointerId: event.pointerId,
    };
    setRatioDragging(true);
  };
  const onHandleMove = (event: ReactPointerEvent<HTMLSpanElement>) => {
    const drag = ratioDrag.current;
    if (!drag || drag.pointerId !== event.pointerId) return;
    const u = Math.abs(event.clientX - drag.cx) / drag.dx0;
    const v = Math.max(0.12, Math.abs(event.clientY - drag.cy) / drag.dy0);
    const r = Math.min(3, Math.max(1 / 3, (drag.r0 * u) / v));
    props.onCanvasRatioChange?.(reduceRatio(clampRatio({ width: Math.round(r * 100), height: 100 })));
  };
  const onHandleUp = (event: ReactPointerEvent<HTMLSpanElement>) => {
    if (ratioDrag.current?.pointerId !== event.pointerId) return;
    ratioDrag.current = null;
    setRatioDragging(false);
  };

  // ---- key frame ---------------------------------------------------------------------------

  const controlIndex = (() => {
    const selected = slots.findIndex((s) => s.id === selectedSlotId && clips[slots.indexOf(s)]);
    return selected >= 0 ? selected : clips.findIndex(Boolean);
  })();
  const controlClip = controlIndex >= 0 ? clips[controlIndex] : null;
  const maximumCoverMs = controlClip
    ? coverLimitMs(controlClip.durationMs ?? 0, controlClip.startTimeMs, outputDurationMs)
    : outputDurationMs - 100;

  // Moving the key frame parks the slot on the new time at once; a cover picture gives way to
  // the video frame.
  const changeKeyFrame = (t: number) => {
    const x = Math.min(maximumCoverMs, Math.max(0, Math.round(t / 100) * 100));
    const slot = controlIndex >= 0 ? slots[controlIndex] : undefined;
    if (slot && controlClip?.coverPhotoUrl) props.onClearCoverPhoto(slot.id);
    if (slot && slot.id !== selectedSlotId) props.onSelectSlot(slot.id);
    cancelSettle();
    playCounter.current += 1;
    stopFrames();
    pauseMotion();
    setPlaying(false);
    setCoverShown(true);
    setPlayhead(x / outputDurationMs);
    if (slot) seekToCovers(x / 1000, slot.id);
    props.onCoverTimeChange(x);
  };

  // ---- rendering ---------------------------------------------------------------------------

  const playback: PlaybackState = playing ? "playing" : settling ? "settling" : coverShown ? "cover" : "paused";
  const selectedIndex = slots.findIndex((s) => s.id === selectedSlotId);
  const selectedClip = selectedIndex >= 0 ? clips[selectedIndex] : null;
  const maxWidth = fullscreen ? 1100 : 640;
  const canvasStyle = {
    aspectRatio: `${canvasWidth} / ${canvasHeight}`,
    width: `min(88%, ${maxWidth}px, ${((availableHeight * canvasWidth) / canvasHeight).toFixed(1)}px)`,
  };
  const showHandles = !!props.onCanvasRatioChange && !!props.customRatio;

  let stageClass = "preview-stage";
  if (fullscreen) stageClass += " is-fullscreen";
  if (holding) stageClass += " is-holding-preview";

  return (
    <div
      ref={stageRef}
      className={stageClass}
      data-playback={playback}
      data-playhead={playhead.toFixed(3)}
      role={fullscreen ? "dialog" : "region"}
      aria-modal={fullscreen ? true : undefined}
      aria-label={fullscreen ? "全屏拼贴预览" : "拼贴预览，按住空白处播放"}
      aria-keyshortcuts="Space"
      tabIndex={filled ? 0 : -1}
      onPointerDown={onStagePointerDown}
      onPointerMove={onStagePointerMove}
      onPointerUp={onStagePointerUp}
      onPointerCancel={onStagePointerCancel}
      onLostPointerCapture={onStagePointerCancel}
    >
      <div className="source-monitor-bar" ref={monitorRef}>
        <div className="monitor-title">
          <span>画布</span>
          <span className="live-indicator" role="img" aria-label="Live Photo">
            <RingsGlyph size={15} />
          </span>
        </div>
        <div className="monitor-actions">
          {selectedClip && selectedIndex >= 0 && (
            <div className="composition-toolbar" role="group" aria-label="当前画面构图工具">
              <button type="button" aria-label="缩小画面" disabled={selectedClip.crop.scale <= 1} onClick={() => props.onScaleChange(slots[selectedIndex].id, clampScale(selectedClip.crop.scale - 0.1))}>
                −
              </button>
              <span className="zoom-value">{Math.round(selectedClip.crop.scale * 100)}%</span>
              <button type="button" aria-label="放大画面" disabled={selectedClip.crop.scale >= 3} onClick={() => props.onScaleChange(slots[selectedIndex].id, clampScale(selectedClip.crop.scale + 0.1))}>
                ＋
              </button>
              <button
                type="button"
                onClick={() => {
                  const id = slots[selectedIndex].id;
                  props.onCropChange(id, 0.5, 0.5);
                  props.onScaleChange(id, 1);
                }}
              >
                居中
              </button>
            </div>
          )}
          <button
            type="button"
            className="fullscreen-button"
            aria-label={fullscreen ? "退出全屏预览" : "全屏预览"}
            title={fullscreen ? "退出全屏预览（Esc）" : "全屏预览"}
            aria-pressed={fullscreen}
            onClick={() => setFullscreen((f) => !f)}
          >
            {fullscreen ? <CollapseGlyph size={15} /> : <ExpandGlyph size={15} />}
          </button>
        </div>
      </div>

      <div
        ref={shellRef}
        className={`canvas-shell${showHandles ? " ratio-editable" : ""}${ratioDragging ? " ratio-dragging" : ""}`}
        style={canvasStyle}
      >
        <div
          ref={canvasRef}
          className="collage-canvas"
          onPointerDown={onCanvasPointerDown}
          onPointerMove={onCanvasPointerMove}
          onPointerUp={endCropDrag}
          onPointerCancel={endCropDrag}
          onLostPointerCapture={endCropDrag}
        >
          {slots.map((slot, index) => {
            const clip = clips[index];
            const selected = slot.id === selectedSlotId;
            const pointerTarget = props.pointerDropTargetSlotId === slot.id;
            let cls = `collage-slot ${cornerClass(slot)}`;
            if (!clip) cls += " empty";
            if (selected && clip) cls += " selected";
            if (settling && clip) cls += " settling-to-cover";
            if (props.isSourceDragging) cls += " drop-ready";
            if (pointerTarget || htmlDropSlot === slot.id) cls += " drop-target";
            const videoLayout = clip ? layoutOf(slot, clip) : undefined;
            const coverLayout = clip?.coverPhotoUrl ? layoutOf(slot, clip, true) : undefined;
            const place = (l: ReturnType<typeof slotLayout>) => ({
              width: `${l.width * 100}%`,
              height: `${l.height * 100}%`,
              left: `${l.left * 100}%`,
              top: `${l.top * 100}%`,
            });
            return (
              <div
                key={slot.id}
                className={cls}
                role="button"
                tabIndex={0}
                aria-pressed={selected}
                aria-label={`${slot.label}，${clip ? `已放入 ${clip.name ?? ""}` : "空画格"}`}
                data-collage-slot-id={slot.id}
                style={{ left: `${slot.x * 100}%`, top: `${slot.y * 100}%`, width: `${slot.width * 100}%`, height: `${slot.height * 100}%` }}
                onKeyDown={(e) => onCellKeyDown(e, slot, clip)}
                onDragOver={(e) => onCellDragOver(e, slot.id)}
                onDragLeave={() => setHtmlDropSlot((s) => (s === slot.id ? null : s))}
                onDrop={(e) => onCellDrop(e, slot.id, clip)}
              >
                {clip && videoLayout ? (
                  <>
                    <video
                      key={`m-${clip.previewUrl}`}
                      className="motion-preview-video"
                      ref={(el) => {
                        if (el) motionVideos.current.set(slot.id, el);
                        else motionVideos.current.delete(slot.id);
                      }}
                      src={clip.previewUrl}
                      crossOrigin="anonymous"
                      playsInline
                      preload="auto"
                      muted={sound[index].muted}
                      style={place(videoLayout)}
                      onLoadedMetadata={(e) => {
                        if (live.current.playing) return;
                        const v = e.currentTarget;
                        v.pause();
                        v.currentTime = seekTarget(v, (clip.startTimeMs + clip.coverTimeMs) / 1000);
                      }}
                      onLoadedData={() => setReadiness((n) => n + 1)}
                      onSeeked={() => setReadiness((n) => n + 1)}
                    />
                    <video
                      key={`c-${clip.previewUrl}`}
                      className="cover-frame-video"
                      ref={(el) => {
                        if (el) coverVideos.current.set(slot.id, el);
                        else coverVideos.current.delete(slot.id);
                      }}
                      src={clip.previewUrl}
                      crossOrigin="anonymous"
                      playsInline
                      preload="auto"
                      muted
                      aria-hidden="true"
                      tabIndex={-1}
                      style={place(videoLayout)}
                      onLoadedMetadata={(e) => {
                        const v = e.currentTarget;
                        v.pause();
                        v.currentTime = seekTarget(v, (clip.startTimeMs + clip.coverTimeMs) / 1000);
                      }}
                    />
                    {clip.coverPhotoUrl && coverLayout && (
                      <img
                        className="cover-frame-image"
                        src={clip.coverPhotoUrl}
                        alt=""
                        draggable={false}
                        crossOrigin="anonymous"
                        style={place(coverLayout)}
                        onLoad={(e) => {
                          const { naturalWidth: width, naturalHeight: height } = e.currentTarget;
                          if (width && height) setCoverSizes((sizes) => ({ ...sizes, [clip.id]: { width, height } }));
                        }}
                      />
                    )}
                    {pointerTarget && <span className="slot-drop-hint">松开 · 替换画面</span>}
                    {selected && (
                      <div className="slot-actions" role="group" aria-label="当前画格操作" onPointerDown={(e) => e.stopPropagation()} onClick={(e) => e.stopPropagation()}>
                        <button
                          type="button"
                          className={clip.audioEnabled ? "slot-audio-button enabled" : "slot-audio-button"}
                          aria-label={`${clip.audioEnabled ? "关闭" : "开启"}${slot.label}原声`}
                          title={clip.audioEnabled ? "关闭原声" : "开启原声"}
                          aria-pressed={clip.audioEnabled}
                          onClick={() => props.onAudioEnabledChange(slot.id, !clip.audioEnabled)}
                        >
                          <SpeakerGlyph muted={!clip.audioEnabled} size={15} />
                        </button>
                        <button
                          type="button"
                          className={clip.coverPhotoUrl ? "slot-cover-button active" : "slot-cover-button"}
                          aria-label={clip.coverPhotoUrl ? "更换封面图片" : "替换封面"}
                          title={clip.coverPhotoUrl ? "更换封面图片" : "替换封面"}
                          onClick={() => props.onReplaceCoverPhoto(slot.id)}
                        >
                          <PictureGlyph size={15} />
                        </button>
                        {clip.coverPhotoUrl && (
                          <button type="button" className="slot-cover-revert-button" aria-label="恢复视频关键帧" title="恢复视频关键帧" onClick={() => props.onClearCoverPhoto(slot.id)}>
                            <ResetGlyph size={15} />
                          </button>
                        )}
                        <button type="button" className="slot-clear-button" aria-label={`清空${slot.label}`} title="清空画面" onClick={() => props.onClearSlot(slot.id)}>
                          <CrossGlyph size={15} />
                        </button>
                      </div>
                    )}
                  </>
                ) : (
                  <span className="slot-empty">
                    <PlusGlyph size={20} />
                    <span>{pointerTarget ? "松开放入" : "拖入素材"}</span>
                    {pointerTarget && <span className="slot-drop-hint">松开 · 放入画面</span>}
                  </span>
                )}
              </div>
            );
          })}
        </div>
        {showHandles &&
          (["nw", "ne", "sw", "se"] as const).map((corner) => (
            <span
              key={corner}
              className={`canvas-ratio-handle ${corner}`}
              aria-hidden="true"
              onPointerDown={onHandleDown}
              onPointerMove={onHandleMove}
              onPointerUp={onHandleUp}
              onPointerCancel={onHandleUp}
              onLostPointerCapture={onHandleUp}
            />
          ))}
        {ratioDragging && props.customRatio && (
          <span className="canvas-ratio-badge">
            {props.customRatio.width} : {props.customRatio.height}
          </span>
        )}
      </div>

      <div className="preview-controls" ref={bottomRef}>
        <div className="preview-scrubber" title="拖动观片器设置 Live 关键帧；按住 Shift 拖动可精细调节。按住画布空白处或空格键预览，松手回到关键帧。">
          {props.renderKeyFrameControl ? (
            props.renderKeyFrameControl({
              clip: controlClip,
              coverTimeMs,
              maximumCoverMs,
              outputDurationMs,
              playhead,
              reducedMotion,
              onChange: changeKeyFrame,
              onEditingChange: setKeyframeEditing,
            })
          ) : (
            <div className="preview-playhead-track" aria-hidden="true">
              <span className="preview-playhead" style={{ left: `${Math.min(1, Math.max(0, playhead)) * 100}%` }} />
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
