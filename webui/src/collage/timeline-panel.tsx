// The timeline panel: the selected slot's clip as a strip of thumbnails with the selection
// window over it. Moving the window changes that slot's start; its handles, the duration
// select and the handle keys change the one Live duration of every slot.

import { useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent } from "react";
import { wording } from "../platform/wording";
import { FilmGlyph } from "../ui/glyphs";
import type { SlotClip } from "./editor-state";
import { RecentCache, sampleFramesRetrying, type Frames } from "./frame-sampler";
import { useFrameCoalescer } from "./pointer-frames";
import { clampDuration, formatClock, maxDurationMs, minDurationMs, tailFillMs, usableSegmentMs } from "./time";
import {
  clampZoom,
  durationOptionsMs,
  edgeScrollSpeed,
  formatSeconds,
  landmarkToast,
  latestStartMs,
  resolveEdgeDrag,
  snapStart,
  wheelZoom,
  zoomScroll,
  type LandmarkToast,
  type TimelineEdge,
} from "./timeline-rules";

const thumbnailCount = 24;
const toastMs = 1800;
const dragThresholdPx = 2;
const thumbnailCache = new RecentCache<string[]>(8, true);

export interface TimelinePanelProps {
  clip: SlotClip;
  outputDurationMs: number;
  onChange(startTimeMs: number, durationMs: number, edge: TimelineEdge): void;
  onEditingChange(editing: boolean): void;
}

/** The landmark toast, with the duration the change that raised it set. */
interface Toast {
  text: string;
  landmarkMs: number;
  setMs: number;
  fromDrag: boolean;
  serial: number;
}

interface Drag {
  pointerId: number;
  mode: TimelineEdge;
  grabOffsetMs: number;
  startTimeMs: number;
  durationMs: number;
  lastValueMs: number;
  lastDurationMs: number;
  reportedLandmarks: Set<number>;
  pointerDownClientX: number;
  clientX: number;
  clickedStartMs: number;
  startedInsideSelection: boolean;
  didDrag: boolean;
}

function extension(name: string | undefined): string {
  const match = /\.([a-z0-9]{2,5})$/i.exec(name ?? "");
  return match ? match[1].toUpperCase() : "";
}

function rangeText(source: number, start: number, duration: number): string {
  const tail = tailFillMs(source, start, duration);
  if (tail > 0) return `${formatClock(start)} — ${formatClock(start + usableSegmentMs(source, start, duration))} · 末帧补齐 ${formatClock(tail)}`;
  return `${formatClock(start)} — ${formatClock(start + duration)}`;
}

/** The clip's thumbnails, shown as they are drawn; none until the first is. */
function useThumbnails(clip: SlotClip): Frames | null {
  const source = clip.durationMs ?? 0;
  const key = [clip.previewUrl ?? "", source, thumbnailCount, "aspect-fill-v2"].join(":");
  const [frames, setFrames] = useState<Frames | null>(() => thumbnailCache.get(key) ?? null);
  useEffect(() => {
    const hit = thumbnailCache.get(key);
    setFrames(hit ?? null);
    if (hit || !clip.previewUrl) return;
    const controller = new AbortController();
    sampleFramesRetrying(clip.previewUrl, {
      width: 160,
      height: 90,
      quality: 0.55,
      times: () => Array.from({ length: thumbnailCount }, (_, i) => Math.max(0.01, (source / 1000) * (i / (thumbnailCount - 1)))),
      signal: controller.signal,
      onFrame: (index, frame) => {
        if (controller.signal.aborted) return;
        setFrames((now) => {
          const next = now ? now.slice() : [];
          next[index] = frame;
          return next;
        });
      },
    })
      .then((strip) => {
        if (controller.signal.aborted) return;
        thumbnailCache.set(key, strip);
        setFrames(strip);
      })
      .catch(() => {});
    return () => controller.abort();
  }, [key, clip.id, clip.previewUrl, source]);
  return frames;
}

export function TimelinePanel({ clip, outputDurationMs: D, onChange, onEditingChange }: TimelinePanelProps) {
  const source = clip.durationMs ?? 0;
  const start = clip.startTimeMs;
  const viewport = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const [dragging, setDragging] = useState(false);
  const [zoom, setZoom] = useState(1);
  const [scrollLeft, setScrollLeft] = useState(0);
  const [toast, setToast] = useState<Toast | null>(null);
  const frames = useThumbnails(clip);
  const pointerFrames = useFrameCoalescer();
  const editingRef = useRef(onEditingChange);
  editingRef.current = onEditingChange;

  useEffect(() => () => editingRef.current(false), []);
  useEffect(() => {
    if (!toast) return;
    const timer = window.setTimeout(() => setToast(null), toastMs);
    return () => window.clearTimeout(timer);
  }, [toast]);
  // A landmark names a duration: once the duration rests elsewhere the toast goes before its
  // time. A drag's toast stays while the drag runs and goes at its end unless the drag ended on
  // the landmark; a key's toast stays with the duration its change set.
  useEffect(() => {
    if (dragging) return;
    setToast((t) => (t && D !== t.landmarkMs && (t.fromDrag || D !== t.setMs) ? null : t));
  }, [D, dragging]);

  const showToast = (landmark: LandmarkToast, setMs: number, fromDrag: boolean) =>
    setToast((t) => ({ text: landmark.text, landmarkMs: landmark.landmarkMs, setMs, fromDrag, serial: (t?.serial ?? 0) + 1 }));

  const dragContent = Math.max(1, source + maxDurationMs - minDurationMs);
  const content = Math.max(1, dragging ? dragContent : Math.max(source, start + D));
  const effectiveZoom = zoom * Math.max(1, content / Math.max(1, source));
  const shown = Math.min(Math.max(D, 0), content);
  const left = Math.min(Math.max(start, 0), content - shown) / content;

  const timeAt = (clientX: number): number => {
    const el = viewport.current!;
    const rect = el.getBoundingClientRect();
    const z = zoom * Math.max(1, dragContent / Math.max(1, source));
    const span = rect.width * z;
    const x = Math.min(span, Math.max(0, clientX - rect.left + el.scrollLeft));
    return (x / span) * dragContent;
  };

  const applyAt = (clientX: number) => {
    const d = drag.current;
    if (!d) return;
    const t = timeAt(clientX) - d.grabOffsetMs;
    if (d.mode === "move") {
      const next = snapStart(t, source);
      if (next !== d.lastValueMs) {
        d.lastValueMs = next;
        onChange(next, d.durationMs, "move");
      }
      return;
    }
    const r = resolveEdgeDrag(d.mode, d.startTimeMs, d.durationMs, source, t);
    const toastValue = landmarkToast(d.lastDurationMs, r.selectionDurationMs, r.requestedDurationMs, d.reportedLandmarks);
    if (toastValue) showToast(toastValue, r.selectionDurationMs, true);
    if (r.startTimeMs !== d.lastValueMs || r.selectionDurationMs !== d.lastDurationMs) {
      d.lastValueMs = r.startTimeMs;
      d.lastDurationMs = r.selectionDurationMs;
      onChange(r.startTimeMs, r.selectionDurationMs, d.mode);
    }
  };

  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || !viewport.current || viewport.current.clientWidth === 0) return;
    const edge = (event.target as HTMLElement).closest("[data-timeline-edge]")?.getAttribute("data-timeline-edge");
    const mode: TimelineEdge = edge === "leading" || edge === "trailing" ? edge : "move";
    const t = timeAt(event.clientX);
    const inside = start <= t && t <= start + D;
    const grabOffsetMs = mode === "leading" ? t - start : mode === "trailing" ? t - (start + D) : inside ? Math.min(Math.max(t - start, 0), D) : 0;
    const clickedStartMs = snapStart(t, source);
    let current = start;
    if (mode === "move" && !inside) {
      current = clickedStartMs;
      onChange(clickedStartMs, D, "move");
    }
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = {
      pointerId: event.pointerId,
      mode,
      grabOffsetMs,
      startTimeMs: current,
      durationMs: D,
      lastValueMs: current,
      lastDurationMs: D,
      reportedLandmarks: new Set(),
      pointerDownClientX: event.clientX,
      clientX: event.clientX,
      clickedStartMs,
      startedInsideSelection: inside,
      didDrag: false,
    };
    setDragging(true);
    onEditingChange(true);
  };

  // The newest pointer position, applied on the next frame (and on no frame after the drag).
  const applyLatest = (d: Drag) => pointerFrames.request(() => drag.current === d && latest.current.applyAt(d.clientX));

  const onPointerMove = (event: ReactPointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d || event.pointerId !== d.pointerId) return;
    d.clientX = event.clientX;
    if (!d.didDrag && Math.abs(event.clientX - d.pointerDownClientX) < dragThresholdPx) return;
    d.didDrag = true;
    applyLatest(d);
  };

  const end = (event: ReactPointerEvent<HTMLDivElement>, apply: boolean) => {
    const d = drag.current;
    if (!d || event.pointerId !== d.pointerId) return;
    pointerFrames.cancel();
    if (apply && d.didDrag) applyAt(event.clientX);
    else if (apply && d.mode === "move" && d.startedInsideSelection && d.clickedStartMs !== d.lastValueMs) onChange(d.clickedStartMs, d.durationMs, "move");
    drag.current = null;
    setDragging(false);
    onEditingChange(false);
  };

  const onHandleKey = (edge: "leading" | "trailing") => (event: ReactKeyboardEvent) => {
    const stepMs = event.shiftKey ? 1000 : 100;
    const position = edge === "leading" ? start : start + D;
    let target: number;
    switch (event.key) {
      case "ArrowLeft":
      case "ArrowDown":
        target = position - stepMs;
        break;
      case "ArrowRight":
      case "ArrowUp":
        target = position + stepMs;
        break;
      case "Home":
        target = edge === "leading" ? start + D - maxDurationMs : start + minDurationMs;
        break;
      case "End":
        target = edge === "leading" ? start + D - minDurationMs : start + maxDurationMs;
        break;
      default:
        return;
    }
    event.preventDefault();
    const r = resolveEdgeDrag(edge, start, D, source, target);
    const t = landmarkToast(D, r.selectionDurationMs, r.requestedDurationMs, new Set());
    if (t && !event.repeat) showToast(t, r.selectionDurationMs, false);
    onChange(r.startTimeMs, r.selectionDurationMs, edge);
  };

  // A zoom waiting for its layout: wheel steps before it build on its zoom and scroll.
  const pendingZoom = useRef<{ zoom: number; scroll: number } | null>(null);
  const zoomTo = (requested: number, anchor: number) => {
    const el = viewport.current;
    if (drag.current || !el) return;
    const old = pendingZoom.current?.zoom ?? zoom;
    const next = clampZoom(requested);
    if (next === old) return;
    const factor = Math.max(1, content / Math.max(1, source));
    const scroll = zoomScroll(pendingZoom.current?.scroll ?? el.scrollLeft, anchor, el.clientWidth, old * factor, next * factor);
    pendingZoom.current = { zoom: next, scroll };
    setZoom(next);
  };
  useLayoutEffect(() => {
    const pending = pendingZoom.current;
    if (!pending || !viewport.current) return;
    pendingZoom.current = null;
    viewport.current.scrollLeft = pending.scroll;
    setScrollLeft(viewport.current.scrollLeft);
  }, [zoom]);
  const zoomBy = (delta: number) => zoomTo((pendingZoom.current?.zoom ?? zoom) + delta, (viewport.current?.clientWidth ?? 0) / 2);

  // The latest handlers for the listeners installed once below.
  const latest = useRef({ zoomTo, applyAt, applyLatest, zoom });
  latest.current = { zoomTo, applyAt, applyLatest, zoom };

  // Ctrl or ⌘ with the wheel zooms around the pointer instead of scrolling the page; React's
  // wheel listener is passive, so this one is installed by hand.
  useEffect(() => {
    const el = viewport.current;
    if (!el) return;
    const onWheel = (event: WheelEvent) => {
      if (!event.ctrlKey && !event.metaKey) return;
      event.preventDefault();
      const current = pendingZoom.current?.zoom ?? latest.current.zoom;
      latest.current.zoomTo(wheelZoom(current, event.deltaY, event.deltaMode), event.clientX - el.getBoundingClientRect().left);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  // Edge auto-scroll: while a drag runs, a pointer near either end scrolls the strip and the
  // drag is applied again, so the dragged edge follows the content under a still pointer.
  useEffect(() => {
    if (!dragging) return;
    let frame = 0;
    let previous = performance.now();
    const step = (now: number) => {
      const dt = Math.min(32, Math.max(0, now - previous));
      previous = now;
      const d = drag.current;
      const el = viewport.current;
      if (d && el && d.didDrag) {
        const rect = el.getBoundingClientRect();
        const speed = edgeScrollSpeed(d.clientX - rect.left, rect.width, d.mode, d.lastValueMs, d.lastDurationMs, source);
        if (speed !== 0) {
          const before = el.scrollLeft;
          el.scrollLeft = before + (speed * dt) / 1000;
          if (el.scrollLeft !== before) latest.current.applyLatest(d);
        }
      }
      frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [dragging, source]);

  const format = [extension(clip.name), clip.codec?.toUpperCase() ?? ""].filter(Boolean).join(" · ") || "未知";
  const range = rangeText(source, start, D);
  const tail = tailFillMs(source, start, D) > 0;
  const leadingMin = Math.max(0, start + D - maxDurationMs);
  const leadingMax = Math.min(start + D - minDurationMs, latestStartMs(source));
  const viewWidth = viewport.current?.clientWidth ?? 0;
  const leftTime = viewWidth > 0 ? (scrollLeft / (viewWidth * zoom)) * source : 0;
  const options = durationOptionsMs(D);

  return (
    <section className="timeline-panel">
      <header className="timeline-heading">
        <span className="eyebrow">当前片段</span>
        <strong title={clip.name}>{clip.name}</strong>
        <dl className="timeline-clip-meta">
          <dt>格式</dt>
          <dd>{format}</dd>
          <dt>尺寸</dt>
          <dd>{`${clip.width ?? 0} × ${clip.height ?? 0}`}</dd>
          <dt>源时长</dt>
          <dd>{formatClock(source)}</dd>
        </dl>
        <span className="timeline-selected-range" title="当前片段起止时间">
          {range}
        </span>
      </header>
      <div className="timeline-workbench">
        <div className="timeline-duration-toast" role="status">
          {toast && <span key={toast.serial}>{toast.text}</span>}
        </div>
        <div className="timeline-toolbar" title={wording.timelineToolbarHint}>
          <label className="timeline-duration-control" title="快捷设置所有画格的 Live 时长；拖动选区手柄可精细调节。">
            <span>时长</span>
            <select
              aria-label="所有画格的 Live 时长"
              value={D}
              disabled={dragging}
              onChange={(event) => onChange(start, clampDuration(Number(event.target.value)), "trailing")}
            >
              {options.map((ms) => (
                <option key={ms} value={ms}>
                  {formatSeconds(ms)}
                </option>
              ))}
            </select>
          </label>
          <button type="button" aria-label="缩小时间线" disabled={dragging || zoom <= 1} onClick={() => zoomBy(-0.25)}>
            −
          </button>
          <output>{`${Math.round(zoom * 100)}%`}</output>
          <button type="button" aria-label="放大时间线" disabled={dragging || zoom >= 6} onClick={() => zoomBy(0.25)}>
            ＋
          </button>
        </div>
        <div className="timeline-viewport" ref={viewport} onScroll={(event) => setScrollLeft(event.currentTarget.scrollLeft)}>
          <div
            className={dragging ? "filmstrip is-dragging" : "filmstrip"}
            style={{ width: `${effectiveZoom * 100}%` }}
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={(event) => end(event, true)}
            onPointerCancel={(event) => end(event, false)}
            onLostPointerCapture={(event) => end(event, false)}
          >
            <div className="filmstrip-frames" style={{ width: `${(source / content) * 100}%` }}>
              {Array.from({ length: thumbnailCount }, (_, i) =>
                frames?.[i] ? <img key={i} src={frames[i]} alt="" draggable={false} /> : <span key={i} className="filmstrip-placeholder" />,
              )}
            </div>
            {content > source && (
              <div className="timeline-padding" style={{ left: `${(source / content) * 100}%` }}>
                末帧补齐
              </div>
            )}
            <div className="selection-window" style={{ left: `${left * 100}%`, width: `${(shown / content) * 100}%` }}>
              <span className="selection-label">{`${formatSeconds(D)}${tail ? " · 补帧" : ""}`}</span>
              <span
                className="timeline-trim-handle leading"
                data-timeline-edge="leading"
                role="slider"
                tabIndex={0}
                aria-label="片段左侧手柄"
                aria-valuemin={leadingMin}
                aria-valuemax={leadingMax}
                aria-valuenow={start}
                aria-valuetext={`起点 ${formatClock(start)}，时长 ${formatSeconds(D)}`}
                onKeyDown={onHandleKey("leading")}
              />
              <span
                className="timeline-trim-handle trailing"
                data-timeline-edge="trailing"
                role="slider"
                tabIndex={0}
                aria-label="片段右侧手柄"
                aria-valuemin={start + minDurationMs}
                aria-valuemax={start + maxDurationMs}
                aria-valuenow={start + D}
                aria-valuetext={`终点 ${formatClock(start + D)}，时长 ${formatSeconds(D)}`}
                onKeyDown={onHandleKey("trailing")}
              />
              <input
                className="timeline-range-input"
                type="range"
                aria-label="片段起点"
                aria-valuetext={range}
                min={0}
                max={latestStartMs(source)}
                step={100}
                value={snapStart(start, source)}
                onChange={(event) => onChange(snapStart(Number(event.target.value), source), D, "move")}
              />
            </div>
          </div>
        </div>
        <div className="timeline-scale">
          <span>{formatClock(leftTime)}</span>
          <span>{formatClock(leftTime + source / zoom / 2)}</span>
          <span>{formatClock(leftTime + source / zoom)}</span>
        </div>
      </div>
    </section>
  );
}

export function EmptyTimelinePanel() {
  return (
    <section className="timeline-panel timeline-empty" aria-label="空时间线">
      <h2>时间线</h2>
      <div className="timeline-toolbar" title={wording.timelineToolbarHintEmpty}>
        <span>时间线缩放</span>
        <button type="button" aria-label="缩小时间线" disabled>
          −
        </button>
        <output>100%</output>
        <button type="button" aria-label="放大时间线" disabled>
          ＋
        </button>
      </div>
      <div className="timeline-empty-viewport">
        <div className="timeline-empty-grid">
          {Array.from({ length: 8 }, (_, i) => (
            <span key={i} />
          ))}
        </div>
        <div className="timeline-empty-guide">
          <FilmGlyph />
          <span>选择画格后调整时长</span>
        </div>
      </div>
      <div className="timeline-scale">
        <span>0:00</span>
        <span>—</span>
        <span>—</span>
      </div>
    </section>
  );
}
