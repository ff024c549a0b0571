// The key-frame control under the canvas: the shown slot's clip as a short film strip with a
// loupe over the key frame. A click on the strip or a loupe drag sets the key frame, Shift
// slows the drag to a fifth, and keys step it. The film unrolls when a clip comes, swaps when
// another comes and rewinds when none is left; with reduced motion all of that is immediate.
// The canister and the loupe are 3D props; the film stays in the canister until both have
// been drawn or have fallen back to their flat drawings.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import type { SlotClip } from "./editor-state";
import { FilmPropModel } from "./film-props/film-prop-model";
import { sampleFramesRetrying, StripCache } from "./frame-sampler";
import type { KeyFrameControlProps } from "./preview-stage";
import { snapCover } from "./timeline-rules";

const frameCount = 10;
const unrollMs = 960 / 1.4;
const swapMs = 420;
const stripCache = new StripCache(6, false);

type Phase = "empty" | "unrolling" | "ready" | "swapping" | "rewinding";

export function selectionKey(clip: SlotClip | null): string {
  return clip ? [clip.targetSlotId, clip.id, clip.previewUrl ?? ""].join(":") : "";
}

function useFilmStrip(clip: SlotClip | null, outputDurationMs: number): string[] {
  const key = clip ? [clip.previewUrl ?? "", clip.startTimeMs, outputDurationMs].join(":") : "";
  const [frames, setFrames] = useState<string[]>([]);
  useEffect(() => {
    if (!clip?.previewUrl) {
      setFrames([]);
      return;
    }
    const hit = stripCache.get(key);
    setFrames(hit ?? []);
    if (hit) return;
    const controller = new AbortController();
    const start = clip.startTimeMs / 1000;
    const D = outputDurationMs / 1000;
    sampleFramesRetrying(clip.previewUrl, {
      width: 80,
      height: 56,
      quality: 0.65,
      times: (duration) => Array.from({ length: frameCount }, (_, i) => Math.min(start + (D * i) / (frameCount - 1), Math.max(0, duration - 0.04))),
      signal: controller.signal,
    })
      .then((strip) => {
        if (controller.signal.aborted) return;
        stripCache.set(key, strip);
        setFrames(strip);
      })
      .catch(() => {});
    return () => controller.abort();
    // The key names everything the strip depends on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return frames;
}

interface Drag {
  pointerId: number;
  offset: number;
  last: number;
  fine: boolean;
  anchorX: number;
  anchorMs: number;
}

export function KeyFrameControl({ clip, coverTimeMs, maximumCoverMs, outputDurationMs: D, playhead, reducedMotion, onChange, onEditingChange }: KeyFrameControlProps) {
  const root = useRef<HTMLDivElement>(null);
  const loupe = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(300);
  const [phase, setPhase] = useState<Phase>("empty");
  const [shown, setShown] = useState<SlotClip | null>(null);
  const [dragging, setDragging] = useState(false);
  const [fine, setFine] = useState(false);
  const drag = useRef<Drag | null>(null);
  const editing = useRef(onEditingChange);
  editing.current = onEditingChange;
  const key = selectionKey(clip);
  const lastKey = useRef("");
  const frames = useFilmStrip(shown, D);
  const [cartridgeReady, setCartridgeReady] = useState(false);
  const [loupeReady, setLoupeReady] = useState(false);
  const propsReady = cartridgeReady && loupeReady;

  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth || 300);
    measure();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(measure) : null;
    observer?.observe(el);
    return () => observer?.disconnect();
  }, []);

  // The phase machine: a new key ends any drag, then unrolls, swaps or rewinds the film.
  useEffect(() => {
    if (!propsReady) return;
    const previous = lastKey.current;
    lastKey.current = key;
    if (drag.current) {
      drag.current = null;
      setDragging(false);
      setFine(false);
      editing.current(false);
    }
    let timer = 0;
    if (reducedMotion) {
      setShown(clip);
      setPhase(clip ? "ready" : "empty");
    } else if (previous && previous !== key && clip) {
      setShown(clip);
      setPhase("swapping");
      timer = window.setTimeout(() => setPhase("ready"), swapMs);
    } else if (previous && previous !== key && !clip) {
      setPhase("rewinding");
      timer = window.setTimeout(() => {
        setShown(null);
        setPhase("empty");
      }, unrollMs);
    } else if (clip) {
      setShown(clip);
      setPhase("unrolling");
      timer = window.setTimeout(() => setPhase("ready"), unrollMs);
    } else {
      setShown(null);
      setPhase("empty");
    }
    return () => window.clearTimeout(timer);
    // Only another slot, clip or preview restarts the film.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, reducedMotion, propsReady]);

  useEffect(() => () => editing.current(false), []);

  const current = shown && selectionKey(shown) === key ? clip : shown;
  const interactive = !!clip && phase === "ready" && !!shown && selectionKey(shown) === key;
  const stripWidth = Math.max(1, width - 75);
  const axisWidth = Math.max(1, stripWidth - 23.5);
  const axisLeft = () => (root.current?.getBoundingClientRect().left ?? 0) + 64;
  const fraction = D > 0 ? Math.min(1, Math.max(0, coverTimeMs / D)) : 0;
  const unrolled = phase === "empty" ? 0 : 1;
  const centre = width / 2 + 6.5;
  const keyX = 64 + fraction * axisWidth;
  const loupeX = centre + 67 / 3 + (keyX - centre - 67 / 3) * unrolled;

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
    drag.current = { pointerId: event.pointerId, offset, last: -1, fine: event.shiftKey, anchorX: x, anchorMs: startValue };
    setDragging(true);
    setFine(event.shiftKey);
    onEditingChange(true);
    commit(startValue);
  };

  const onPointerMove = (event: ReactPointerEvent<HTMLElement>) => {
    const d = drag.current;
    if (!d || d.pointerId !== event.pointerId) return;
    const x = event.clientX;
    if (event.shiftKey !== d.fine) {
      d.fine = event.shiftKey;
      d.anchorX = x;
      d.anchorMs = d.last;
      d.offset = x - axisLeft() - (d.last / D) * axisWidth;
      setFine(d.fine);
    }
    commit(d.fine ? snapCover(d.anchorMs + ((x - d.anchorX) / axisWidth) * D * 0.2, maximumCoverMs) : valueAt(x, d.offset));
  };

  const onPointerEnd = (event: ReactPointerEvent<HTMLElement>) => {
    const d = drag.current;
    if (!d || d.pointerId !== event.pointerId) return;
    drag.current = null;
    event.currentTarget.releasePointerCapture?.(event.pointerId);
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

  const usable = current ? Math.min(1, Math.max(0, ((current.durationMs ?? 0) - current.startTimeMs) / D)) : 1;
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
        {shown && (
          <div className="film-keyframe-incoming">
            <div className="film-keyframe-track">
              <div className="film-keyframe-frames">
                {Array.from({ length: frameCount }, (_, i) =>
                  frames[i] ? <img key={i} src={frames[i]} alt="" draggable={false} /> : <span key={i} className="film-keyframe-placeholder" />,
                )}
              </div>
              {usable < 1 && (
                <div className="film-keyframe-padding" style={{ left: `${usable * 100}%` }}>
                  末帧补齐
                </div>
              )}
            </div>
          </div>
        )}
        <span className="film-keyframe-playhead" style={{ left: `${Math.min(1, Math.max(0, playhead)) * 100}%` }} />
      </div>
      <div className="film-keyframe-cartridge" aria-hidden="true">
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
        style={{ left: loupeX - 31 }}
        onPointerDown={(event) => onPointerDown(event, true)}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerEnd}
        onPointerCancel={onPointerEnd}
        onLostPointerCapture={onPointerEnd}
        onKeyDown={onKeyDown}
      >
        <FilmPropModel kind="loupe" onReady={() => setLoupeReady(true)} reveal={unrolled} tiltX={dragging ? -0.025 : 0} tiltY={dragging ? 0.025 : 0} />
        <span className="film-keyframe-lens" />
      </div>
      <span className="film-keyframe-marker" style={{ left: loupeX - 4, opacity: unrolled }} />
      <div className={clip ? "film-keyframe-readout" : "film-keyframe-readout is-empty"}>
        <span>{clip ? `总长 ${seconds(clip.durationMs ?? 0)}s` : "选择画格后设置关键帧"}</span>
        <span>{right}</span>
      </div>
    </div>
  );
}
