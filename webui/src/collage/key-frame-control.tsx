// The key-frame control under the canvas: the shown slot's clip as a short film strip with a
// loupe over the key frame. A click on the strip or a loupe drag sets the key frame, Shift
// slows the drag to a fifth, and keys step it. The film unrolls when a clip comes, swaps when
// another comes and rewinds when none is left; with reduced motion all of that is immediate.
// The canister and the loupe are 3D props; the film stays in the canister until both have
// been drawn or have fallen back to their flat drawings.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import type { SlotClip } from "./editor-state";
import { releaseWhenDetached } from "../platform/media-elements";
import { FilmPropModel } from "./film-props/film-prop-model";
import { RecentCache, sampleFrames, sampleFramesRetrying, type Frames } from "./frame-sampler";
import { useFrameCoalescer } from "./pointer-frames";
import type { KeyFrameControlProps } from "./preview-stage";
import { clipLength } from "./time";
import { useWarmUpHeld, warmUpHeld } from "./warm-up-first";
import { snapCover } from "./timeline-rules";

const frameCount = 10;
/** The whole unroll, in ms; the canister, film and lens steps below are parts of it. */
const unrollMs = 960 / 1.4;
const swapMs = 420;
const lensMagnification = 2.2;
const lensRadius = 15.6;
/**
 * Every frame drawn for a strip, by preview and source time, whatever strip it was drawn for:
 * a clip placed again, a timing changed back, or a start moved so that strip times meet, shows
 * those frames at once, and a run that was cut off leaves what it drew for the next. A frame is
 * an 80 × 56 JPEG data URL of about 2 kB (a phone's clip in the desktop window); 240 of them,
 * a strip at eight timings for each slot of a three-slot template, hold about 0.5 MB, as much
 * as the timeline's eight strips of 24 thumbnails. Beyond that the least recently shown go.
 */
const frameCacheLimit = 240;
const frameCache = new RecentCache<string>(frameCacheLimit, true);
/**
 * How long a start and duration of the same clip must rest before their strip is sampled: a
 * drag of the timeline changes them every frame, and only the value the drag ends on is
 * sampled. A clip newly shown is sampled at once.
 */
export const stripRestMs = 250;

type Phase = "empty" | "unrolling" | "ready" | "swapping" | "rewinding";

export function selectionKey(clip: SlotClip | null): string {
  return clip ? [clip.targetSlotId, clip.id, clip.previewUrl ?? ""].join(":") : "";
}

/** What the control shows of one selection; kept as it was while it leaves. */
interface Selection {
  key: string;
  clip: SlotClip | null;
  coverTimeMs: number;
  maximumCoverMs: number;
  outputDurationMs: number;
}

interface Snapshot {
  selection: Selection;
  frames: Frames;
}

const emptySelection: Selection = { key: "", clip: null, coverTimeMs: 0, maximumCoverMs: 0, outputDurationMs: 3000 };

function smoothstep(x: number): number {
  const c = Math.min(1, Math.max(0, x));
  return c * c * (3 - 2 * c);
}

/**
 * The motion of the props and the film for an unroll progress and a swap progress (both
 * linear 0..1): the canister settles first, then the film comes out while the lens opens.
 */
export function filmMotion(unrollProgress: number, swapProgress: number) {
  const t = unrollProgress * unrollMs;
  const seat = smoothstep(t / (280 / 1.4));
  const unroll = smoothstep((t - 280 / 1.4) / (660 / 1.4));
  const reveal = smoothstep((t - 420 / 1.4) / (480 / 1.4));
  const swap = smoothstep(swapProgress);
  return { seat, unroll, reveal, swap, incomingOffset: unroll - 1, incomingWidth: unroll * swap, outgoingOffset: swap };
}

/** The source times (s) of the strip's frames for a start and duration, before any clamp to the video's end. */
function stripTimes(startTimeMs: number, outputDurationMs: number): number[] {
  return Array.from({ length: frameCount }, (_, i) => startTimeMs / 1000 + (outputDurationMs / 1000) * (i / (frameCount - 1)));
}

const frameKey = (url: string, seconds: number) => `${url}@${Math.round(seconds * 1000)}`;

/**
 * The strip of a clip at a start and duration, its frames shown as they are drawn; a start or
 * duration change samples anew. Frames drawn before for the same preview and source time are
 * shown at once and not drawn again. While the strip of a new start or duration is drawn, each
 * cell keeps the frame the same clip showed there until its new one comes, so a timing change
 * never blanks the strip; should the sampling fail, the cells it did not draw fall back to
 * placeholders rather than keep frames of another timing.
 */
function useFilmStrip(clip: SlotClip | null, outputDurationMs: number): Frames {
  const url = clip?.previewUrl ?? "";
  const startTimeMs = clip?.startTimeMs ?? 0;
  const key = url ? [url, startTimeMs, outputDurationMs].join(":") : "";
  const [sampled, setSampled] = useState<{ key: string; frames: Frames; failed: boolean }>({ key: "", frames: [], failed: false });
  const sampledClip = useRef<string | undefined>(undefined);
  /** What the strip showed last, and for which clip and preview. */
  const shown = useRef<{ owner: string; frames: Frames }>({ owner: "", frames: [] });
  useEffect(() => {
    if (!key) return;
    const times = stripTimes(startTimeMs, outputDurationMs);
    const keys = times.map((t) => frameKey(url, t));
    const known: Frames = keys.map((k) => frameCache.get(k));
    if (known.every(Boolean)) return;
    const controller = new AbortController();
    const sample = () =>
      sampleFramesRetrying(
        url,
        {
          width: 80,
          height: 56,
          quality: 0.65,
          times: (duration) => times.map((t) => Math.min(t, Math.max(0, duration - 0.04))),
          signal: controller.signal,
          priority: 1,
          onFrame: (index, frame) => {
            // A frame drawn just as its run was cancelled is still that time's frame.
            frameCache.set(keys[index], frame);
            if (controller.signal.aborted) return;
            setSampled((now) => {
              const frames = now.key === key ? now.frames.slice() : [];
              frames[index] = frame;
              return { key, frames, failed: false };
            });
          },
        },
        sampleFrames,
        known,
      )
        .then((strip) => {
          if (controller.signal.aborted) return;
          setSampled({ key, frames: strip, failed: false });
        })
        .catch(() => {
          if (!controller.signal.aborted) setSampled((now) => ({ key, frames: now.key === key ? now.frames : [], failed: true }));
        });
    const sameClip = sampledClip.current === clip!.id;
    sampledClip.current = clip!.id;
    const timer = window.setTimeout(sample, sameClip ? stripRestMs : 0);
    return () => {
      window.clearTimeout(timer);
      controller.abort();
    };
    // The key names everything the strip depends on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  if (!key) {
    shown.current = { owner: "", frames: [] };
    return [];
  }
  const drawn = sampled.key === key ? sampled.frames : [];
  const fresh = stripTimes(startTimeMs, outputDurationMs).map((t, i) => drawn[i] ?? frameCache.get(frameKey(url, t)));
  const owner = `${clip!.id}:${url}`;
  const failed = sampled.key === key && sampled.failed;
  const before = shown.current.owner === owner && !failed ? shown.current.frames : [];
  const frames = Array.from({ length: frameCount }, (_, i) => fresh[i] ?? before[i]);
  shown.current = { owner, frames };
  return frames;
}

/**
 * The lens in "ready": the clip's preview held at start + key frame. It seeks only when the
 * picture has data, no seek runs and it is more than 0.015 s off, checked on the next frame
 * after a change, after loading and after each seek.
 */
function LensVideo({ clip, coverTimeMs, shownKey }: { clip: SlotClip; coverTimeMs: number; shownKey: string }) {
  const video = useRef<HTMLVideoElement>(null);
  const target = useRef(0);
  target.current = (clip.startTimeMs + coverTimeMs) / 1000;
  const frame = useRef<number | undefined>(undefined);
  const check = useCallback(() => {
    if (frame.current !== undefined) cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(() => {
      frame.current = undefined;
      const v = video.current;
      if (!v || v.readyState < 2 || v.seeking || !Number.isFinite(v.duration)) return;
      const t = Math.max(0, Math.min(target.current, v.duration - 0.04));
      if (Math.abs(v.currentTime - t) > 0.015) v.currentTime = t;
    });
  }, []);
  useEffect(check, [check, shownKey, clip.startTimeMs, coverTimeMs]);
  useEffect(
    () => () => {
      if (frame.current !== undefined) cancelAnimationFrame(frame.current);
    },
    [],
  );
  // A new clip's lens loads once the stage has warmed up that clip's player (read when the
  // commit that placed it is done, so the stage's hold is in place); it then stays loaded.
  const held = useWarmUpHeld();
  const [loading, setLoading] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (!warmUpHeld()) setLoading(clip.previewUrl);
  }, [held, clip.previewUrl]);
  // The lens goes with every clip change and every film motion: its player is let go at once.
  const hold = useCallback((el: HTMLVideoElement | null) => {
    video.current = el;
    if (!el) return;
    const release = releaseWhenDetached(el);
    return () => {
      if (video.current === el) video.current = null;
      release();
    };
  }, []);
  return (
    <video
      key={clip.previewUrl}
      ref={hold}
      className="film-keyframe-lens-video"
      src={loading === clip.previewUrl ? clip.previewUrl : undefined}
      crossOrigin="anonymous"
      muted
      playsInline
      preload="auto"
      aria-hidden="true"
      tabIndex={-1}
      onLoadedData={check}
      onSeeked={check}
      onError={() => {}}
    />
  );
}

function FilmTrack({ clip, frames, outputDurationMs, className, style }: { clip: SlotClip | null; frames: Frames; outputDurationMs: number; className?: string; style?: CSSProperties }) {
  const usable = clip ? Math.min(1, Math.max(0, ((clip.durationMs ?? 0) - clip.startTimeMs) / outputDurationMs)) : 1;
  return (
    <div className={className ? `film-keyframe-track ${className}` : "film-keyframe-track"} style={style}>
      {/* The band lies in the frame area, where the axis is: it starts at the source's end. */}
      <div className="film-keyframe-frames">
        {Array.from({ length: frameCount }, (_, i) =>
          frames[i] ? <img key={i} src={frames[i]} alt="" draggable={false} /> : <span key={i} className="film-keyframe-placeholder" />,
        )}
        {usable < 1 && (
          <div className="film-keyframe-padding" style={{ left: `${usable * 100}%` }}>
            末帧补齐
          </div>
        )}
      </div>
    </div>
  );
}

interface Drag {
  pointerId: number;
  offset: number;
  last: number;
  fine: boolean;
  anchorX: number;
  anchorMs: number;
  /** The newest pointer position and Shift state, applied on the next frame. */
  x: number;
  shift: boolean;
  /** The element holding the pointer capture (the strip or the loupe). */
  target: HTMLElement;
}

export function KeyFrameControl({ clip, coverTimeMs, maximumCoverMs, outputDurationMs: D, playhead, reducedMotion, onChange, onEditingChange }: KeyFrameControlProps) {
  const root = useRef<HTMLDivElement>(null);
  const loupe = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(300);
  const [phase, setPhase] = useState<Phase>("empty");
  const [shown, setShown] = useState<Selection>(emptySelection);
  const [outgoing, setOutgoing] = useState<Snapshot | null>(null);
  const [unrollProgress, setUnrollProgress] = useState(0);
  const [swapProgress, setSwapProgress] = useState(1);
  const [dragging, setDragging] = useState(false);
  const [fine, setFine] = useState(false);
  const drag = useRef<Drag | null>(null);
  const pointerFrames = useFrameCoalescer();
  const editing = useRef(onEditingChange);
  editing.current = onEditingChange;
  const key = selectionKey(clip);
  const [cartridgeReady, setCartridgeReady] = useState(false);
  const [loupeReady, setLoupeReady] = useState(false);
  const propsReady = cartridgeReady && loupeReady;

  // The current selection, and what is drawn for the shown one: its live values while it is
  // the current one, else the values it had when it stopped being current.
  const selection: Selection = { key, clip, coverTimeMs, maximumCoverMs, outputDurationMs: D };
  const latest = useRef(selection);
  latest.current = selection;
  const shownLive = useRef<Selection>(emptySelection);
  if (shown.key === key) shownLive.current = selection;
  const displayed = shown.key === key ? selection : shownLive.current.key === shown.key ? shownLive.current : shown;
  const displayedRef = useRef(displayed);
  displayedRef.current = displayed;
  const frames = useFilmStrip(displayed.clip, displayed.outputDurationMs);
  const framesRef = useRef(frames);
  framesRef.current = frames;
  const unrollRef = useRef(0);
  const tween = useRef<number | undefined>(undefined);

  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth || 300);
    measure();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    return () => observer?.disconnect();
  }, []);

  // The phase machine: a new key (or reduced motion, or the props becoming ready) ends any
  // drag and the running tween, then unrolls, swaps or rewinds the film.
  useEffect(() => {
    if (!propsReady) return;
    const d = drag.current;
    if (d) {
      pointerFrames.cancel();
      drag.current = null;
      if (d.target.hasPointerCapture?.(d.pointerId)) d.target.releasePointerCapture(d.pointerId);
      setDragging(false);
      setFine(false);
      editing.current(false);
    }
    const cancelTween = () => {
      if (tween.current !== undefined) cancelAnimationFrame(tween.current);
      tween.current = undefined;
    };
    cancelTween();
    const runTween = (length: number, apply: (fraction: number) => void, done: () => void) => {
      const started = performance.now();
      const step = () => {
        const fraction = Math.min(1, Math.max(0, (performance.now() - started) / length));
        apply(fraction);
        if (fraction < 1) {
          tween.current = requestAnimationFrame(step);
        } else {
          tween.current = undefined;
          done();
        }
      };
      tween.current = requestAnimationFrame(step);
    };
    const setUnroll = (value: number) => {
      unrollRef.current = value;
      setUnrollProgress(value);
    };
    const show = (s: Selection) => {
      setShown(s);
      setOutgoing(null);
      setSwapProgress(1);
    };
    const loadStep = () => {
      const now = latest.current;
      show(now);
      if (!now.clip) {
        setUnroll(0);
        setPhase("empty");
        return;
      }
      setPhase("unrolling");
      const from = unrollRef.current;
      runTween(Math.max(1, unrollMs * (1 - from)), (f) => setUnroll(from + (1 - from) * f), () => setPhase("ready"));
    };

    const current = latest.current;
    const previous = displayedRef.current;
    if (reducedMotion) {
      show(current);
      setUnroll(current.clip ? 1 : 0);
      setPhase(current.clip ? "ready" : "empty");
    } else if (previous.clip && previous.key !== current.key && unrollRef.current > 0) {
      if (current.clip) {
        setPhase("swapping");
        setShown(current);
        setOutgoing({ selection: previous, frames: framesRef.current });
        setUnroll(1);
        setSwapProgress(0);
        runTween(swapMs, setSwapProgress, () => {
          setOutgoing(null);
          setPhase("ready");
        });
      } else {
        setPhase("rewinding");
        const from = unrollRef.current;
        runTween(unrollMs * from, (f) => setUnroll(from * (1 - f)), loadStep);
      }
    } else if (current.clip) {
      loadStep();
    } else {
      show(current);
      setUnroll(0);
      setPhase("empty");
    }
    return cancelTween;
    // Only another slot, clip or preview restarts the film.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, reducedMotion, propsReady]);

  useEffect(() => () => editing.current(false), []);

  const interactive = !!clip && phase === "ready" && shown.key === key;
  const motion = filmMotion(unrollProgress, swapProgress);
  const stripWidth = Math.max(1, width - 75);
  const axisWidth = Math.max(1, stripWidth - 23.5);
  const axisLeft = () => (root.current?.getBoundingClientRect().left ?? 0) + 64;
  const fractionOf = (s: Selection) => (s.outputDurationMs > 0 ? Math.min(1, Math.max(0, s.coverTimeMs / s.outputDurationMs)) : 0);
  const fractionIn = fractionOf(displayed);
  const fractionOut = outgoing ? fractionOf(outgoing.selection) : fractionIn;
  const centre = width / 2 + 6.5;
  const keyX = 64 + (fractionOut + (fractionIn - fractionOut) * motion.swap) * axisWidth;
  const loupeX = centre + 67 / 3 + (keyX - centre - 67 / 3) * motion.unroll;
  const loupeScale = dragging ? 0.7 : 0.6 + 0.03 * motion.unroll;
  const canisterLeft = (centre - 67 / 3 - 21) * (1 - motion.seat) + 20 * motion.seat;
  const canisterScale = 0.7 + 0.3 * motion.seat;

  const commit = (value: number) => {
    const v = snapCover(value, maximumCoverMs);
    const d = drag.current;
    if (d) {
      if (v === d.last) return;
      d.last = v;
    }
    onChange(v);
  };

  const valueAt = (x: number, offset: number) => snapCover(((x - offset - axisLeft()) / axisWidth) * D, maximumCoverMs);

  const onPointerDown = (event: ReactPointerEvent<HTMLElement>, onLoupe: boolean) => {
    if (!interactive || event.button !== 0 || !event.isPrimary) return;
    event.stopPropagation();
    const x = event.clientX;
    const offset = onLoupe ? x - axisLeft() - (coverTimeMs / D) * axisWidth : 0;
    const startValue = onLoupe ? coverTimeMs : valueAt(x, 0);
    loupe.current?.focus({ preventScroll: true });
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = { pointerId: event.pointerId, offset, last: -1, fine: event.shiftKey, anchorX: x, anchorMs: startValue, x, shift: event.shiftKey, target: event.currentTarget };
    setDragging(true);
    setFine(event.shiftKey);
    onEditingChange(true);
    commit(startValue);
  };

  // The pointer at (d.x, d.shift): Shift switches the fine mode and anchors it where the
  // pointer is, so the value does not jump.
  const applyPointer = (d: Drag) => {
    const x = d.x;
    if (d.shift !== d.fine) {
      d.fine = d.shift;
      d.anchorX = x;
      d.anchorMs = d.last;
      d.offset = x - axisLeft() - (d.last / D) * axisWidth;
      setFine(d.fine);
    }
    commit(d.fine ? snapCover(d.anchorMs + ((x - d.anchorX) / axisWidth) * D * 0.2, maximumCoverMs) : valueAt(x, d.offset));
  };
  const applyRef = useRef(applyPointer);
  applyRef.current = applyPointer;

  const onPointerMove = (event: ReactPointerEvent<HTMLElement>) => {
    const d = drag.current;
    if (!d || d.pointerId !== event.pointerId) return;
    d.x = event.clientX;
    d.shift = event.shiftKey;
    pointerFrames.request(() => drag.current === d && applyRef.current(d));
  };

  const onPointerEnd = (event: ReactPointerEvent<HTMLElement>) => {
    const d = drag.current;
    if (!d || d.pointerId !== event.pointerId) return;
    pointerFrames.cancel();
    // A release settles on the value under the pointer (nothing new when it did not move);
    // a cancelled pointer keeps what was sent.
    if (event.type === "pointerup") {
      d.x = event.clientX;
      d.shift = event.shiftKey;
      applyPointer(d);
    }
    drag.current = null;
    if (event.currentTarget.hasPointerCapture?.(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
    setDragging(false);
    setFine(false);
    onEditingChange(false);
  };

  const onKeyDown = (event: ReactKeyboardEvent) => {
    if (!interactive) return;
    const step = event.shiftKey ? 500 : 100;
    let value: number;
    if (event.key === "ArrowLeft" || event.key === "ArrowDown") value = coverTimeMs - step;
    else if (event.key === "ArrowRight" || event.key === "ArrowUp") value = coverTimeMs + step;
    else if (event.key === "Home") value = 0;
    else if (event.key === "End") value = maximumCoverMs;
    else return;
    event.preventDefault();
    event.stopPropagation();
    commit(value);
  };

  const seconds = (ms: number) => (ms / 1000).toFixed(1);
  let right = "";
  if (fine) right = "精细调节";
  else if (phase === "rewinding") right = "收卷";
  else if (phase === "swapping") right = "换卷";
  else if (phase === "unrolling") right = "展开胶片";
  else if (clip) right = `关键帧 ${seconds(coverTimeMs)}s`;

  let className = "film-keyframe-control";
  if (dragging) className += " is-dragging";
  if (fine) className += " is-fine-tuning";

  // The tracks as drawn in the strip; the lens shows a magnified copy of the same.
  const tracks = (
    <>
      {outgoing && (
        <FilmTrack
          clip={outgoing.selection.clip}
          frames={outgoing.frames}
          outputDurationMs={outgoing.selection.outputDurationMs}
          className="is-outgoing"
          style={{ transform: `translateX(${motion.outgoingOffset * stripWidth}px)` }}
        />
      )}
      {displayed.clip && (
        <div className="film-keyframe-incoming" style={{ clipPath: `inset(0 ${(1 - motion.incomingWidth) * 100}% 0 0)` }}>
          <FilmTrack clip={displayed.clip} frames={frames} outputDurationMs={displayed.outputDurationMs} style={{ transform: `translateX(${motion.incomingOffset * stripWidth}px)` }} />
        </div>
      )}
    </>
  );
  const lensVideo = phase === "ready" && displayed.clip?.previewUrl ? displayed.clip : null;

  return (
    <div className={className} data-phase={phase} ref={root}>
      <div
        className="film-keyframe-strip-viewport"
        style={{ left: 53, width: stripWidth }}
        onPointerDown={(event) => onPointerDown(event, false)}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
        onLostPointerCapture={onPointerEnd}
      >
        <div className="film-keyframe-axis" />
        {tracks}
        <span className="film-keyframe-playhead" style={{ left: 11 + Math.min(1, Math.max(0, playhead)) * axisWidth }} />
      </div>
      <div
        className="film-keyframe-cartridge"
        aria-hidden="true"
        style={{ left: canisterLeft, transform: `scale(${canisterScale})` }}
      >
        <FilmPropModel kind="cartridge" onReady={() => setCartridgeReady(true)} />
      </div>
      <div
        ref={loupe}
        className="film-keyframe-viewer"
        role="slider"
        aria-label="Live Photo 关键帧"
        aria-valuemin={0}
        aria-valuemax={maximumCoverMs}
        aria-valuenow={coverTimeMs}
        aria-valuetext={`${seconds(coverTimeMs)} 秒`}
        aria-disabled={interactive ? undefined : true}
        tabIndex={clip ? 0 : -1}
        style={{ left: loupeX - 31, transform: `scale(${loupeScale})` }}
        onPointerDown={(event) => onPointerDown(event, true)}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
        onLostPointerCapture={onPointerEnd}
        onKeyDown={onKeyDown}
      >
        <FilmPropModel
          kind="loupe"
          onReady={() => setLoupeReady(true)}
          reveal={motion.unroll}
          tiltX={dragging ? -0.025 : 0}
          tiltY={dragging ? 0.025 : 0}
        />
        <span
          className="film-keyframe-lens"
          aria-hidden="true"
          style={{ opacity: motion.reveal, transform: `translate(-50%, -50%) perspective(120px) rotateX(${(1 - motion.reveal) * 65}deg)` }}
        >
          {lensVideo ? (
            <LensVideo clip={lensVideo} coverTimeMs={displayed.coverTimeMs} shownKey={displayed.key} />
          ) : (
            <span
              className="film-keyframe-lens-strip"
              style={{
                width: stripWidth,
                transform: `translate(${lensRadius - lensMagnification * (loupeX - 53)}px, ${lensRadius - lensMagnification * 16}px) scale(${lensMagnification})`,
              }}
            >
              {tracks}
            </span>
          )}
        </span>
      </div>
      <span className="film-keyframe-marker" style={{ left: loupeX - 4, opacity: motion.unroll }} />
      <div className={clip ? "film-keyframe-readout" : "film-keyframe-readout is-empty"}>
        <span>{clip ? `总长 ${clipLength(clip.durationMs ?? 0)}` : "选择画格后设置关键帧"}</span>
        <span>{right}</span>
      </div>
    </div>
  );
}
