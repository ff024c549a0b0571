// The timeline's and the key-frame control's pure rules: snapping a start or a key frame,
// resolving a handle drag, the landmark toasts, and the editor-state changes both panels make.

import type { EditorState } from "./editor-state";
import { currentTemplate, updateSlot } from "./editor-state";
import { clampCoverTime, clampDuration, maxDurationMs, minDurationMs } from "./time";

export type TimelineEdge = "move" | "leading" | "trailing";

export const durationPresetsMs = [1000, 1500, 2000, 3000, 5000, 10000, 15000] as const;
export const landmarkDurationsMs = [1000, 3000, 3900, 15000] as const;

const landmarkTexts: Record<number, string> = {
  1000: "Live 时长最短 1 秒",
  3000: "Live 时长 3 秒 · 默认",
  3900: "Live 时长 3.9 秒",
  15000: "Live 时长最长 15 秒",
};

/** The latest start that still leaves 1000 ms of source after it. */
export function latestStartMs(durationMs: number): number {
  return Math.max(0, durationMs - minDurationMs);
}

/** A start on the 100 ms grid (halves up), kept where at least 1 s of source follows. */
export function snapStart(t: number, durationMs: number): number {
  const snapped = Number.isFinite(t) ? Math.floor(t / 100 + 0.5) * 100 : 0;
  return Math.min(latestStartMs(durationMs), Math.max(0, snapped));
}

/** A key frame on the 100 ms grid (halves up) within 0..maximum; a non-number counts as 0. */
export function snapCover(v: number, maximumCoverMs: number): number {
  const snapped = Number.isFinite(v) ? Math.floor(v / 100 + 0.5) * 100 : 0;
  return Math.min(Math.max(0, maximumCoverMs), Math.max(0, snapped));
}

export interface EdgeDragResult {
  startTimeMs: number;
  selectionDurationMs: number;
  requestedDurationMs: number;
}

/**
 * Where a handle drag to timestamp t leaves the selection. The trailing handle keeps the start
 * and may run past the source (the last frame is held); the leading handle keeps the end and
 * never puts the start before 0 or later than 1 s before the source's end.
 */
export function resolveEdgeDrag(
  edge: "leading" | "trailing",
  startTimeMs: number,
  durationMs: number,
  sourceDurationMs: number,
  t: number,
): EdgeDragResult {
  const end = startTimeMs + durationMs;
  const requested = edge === "leading" ? end - t : t - startTimeMs;
  const unchanged = { startTimeMs, selectionDurationMs: durationMs, requestedDurationMs: requested };
  if (!Number.isFinite(t)) return unchanged;
  if (edge === "trailing") return { startTimeMs, selectionDurationMs: clampDuration(requested), requestedDurationMs: requested };
  const shortest = Math.max(minDurationMs, Math.ceil((end - latestStartMs(sourceDurationMs)) / 100) * 100);
  const longest = Math.min(maxDurationMs, Math.floor(end / 100) * 100);
  if (shortest > longest) return unchanged;
  const duration = Math.min(longest, Math.max(shortest, clampDuration(requested)));
  return { startTimeMs: end - duration, selectionDurationMs: duration, requestedDurationMs: requested };
}

export interface LandmarkToast {
  landmarkMs: number;
  text: string;
}

/**
 * The landmark a duration change reports, or null. Pushing past 1 s or 15 s reports that limit
 * even when the duration itself could not change; each landmark is reported once per set.
 */
export function landmarkToast(previousMs: number, nextMs: number, requestedMs: number, reported: Set<number>): LandmarkToast | null {
  const crossed = landmarkDurationsMs.filter((x) => (previousMs < x && x <= nextMs) || (previousMs > x && x >= nextMs));
  let landmark: number | undefined;
  if (requestedMs <= minDurationMs) landmark = minDurationMs;
  else if (requestedMs >= maxDurationMs) landmark = maxDurationMs;
  else if (nextMs > previousMs) landmark = crossed.length ? crossed[crossed.length - 1] : undefined;
  else if (nextMs < previousMs) landmark = crossed.length ? crossed[0] : undefined;
  if (landmark === undefined || reported.has(landmark)) return null;
  reported.add(landmark);
  return { landmarkMs: landmark, text: landmarkTexts[landmark] };
}

/** The options of the duration select: the presets, with the current value first when it is none of them. */
export function durationOptionsMs(currentMs: number): number[] {
  return (durationPresetsMs as readonly number[]).includes(currentMs) ? [...durationPresetsMs] : [currentMs, ...durationPresetsMs];
}

export function formatSeconds(ms: number): string {
  return `${(ms / 1000).toFixed(1)} 秒`;
}

/** The project key frame: on the 100 ms grid and at least 100 ms before the output's end. */
export function clampProjectCover(ms: number, outputDurationMs: number): number {
  const snapped = Number.isFinite(ms) ? Math.round(ms / 100) * 100 : 0;
  return Math.max(0, Math.min(outputDurationMs - 100, snapped));
}

/**
 * A timeline change: one duration for every slot, a new start for one slot, and every key frame
 * carried and re-limited. A leading-edge change keeps the key frame on its frame of the source.
 */
export function applyTimelineChange(state: EditorState, slotId: string, start: number, duration: number, edge: TimelineEdge): EditorState {
  const slotAssignments: EditorState["slotAssignments"] = {};
  for (const [id, clip] of Object.entries(state.slotAssignments)) {
    const newStart = id === slotId ? start : clip.startTimeMs;
    const carried = id === slotId && edge === "leading" ? clip.startTimeMs + clip.coverTimeMs - newStart : clip.coverTimeMs;
    slotAssignments[id] = {
      ...clip,
      startTimeMs: newStart,
      coverTimeMs: clampCoverTime(carried, clip.durationMs ?? 0, newStart, duration),
    };
  }
  return {
    ...state,
    outputDurationMs: duration,
    projectCoverTimeMs: Math.min(state.projectCoverTimeMs, duration - 100),
    slotAssignments,
  };
}

/**
 * The key-frame control's change: the shown slot (the selected one, else the first filled one)
 * takes the key frame and becomes selected. The project key frame
 * follows the key frame set last, so the exported movie's still-image time matches it.
 */
export function setKeyFrame(state: EditorState, ms: number): EditorState {
  const projectCoverTimeMs = clampProjectCover(ms, state.outputDurationMs);
  const selected = state.selectedSlotId && state.slotAssignments[state.selectedSlotId] ? state.selectedSlotId : null;
  const target = selected ?? currentTemplate(state).slots.find((slot) => state.slotAssignments[slot.id])?.id ?? null;
  if (!target) return { ...state, projectCoverTimeMs };
  const next = updateSlot(state, target, (c) => ({
    ...c,
    coverTimeMs: clampCoverTime(ms, c.durationMs ?? 0, c.startTimeMs, state.outputDurationMs),
  }));
  return { ...next, selectedSlotId: target, projectCoverTimeMs };
}

/** The zoom after one wheel step with Ctrl or ⌘ held: two decimals, within 1..6. */
export function wheelZoom(zoom: number, deltaY: number): number {
  const d = Math.min(40, Math.max(-40, Number.isFinite(deltaY) ? deltaY : 0));
  return clampZoom(zoom * Math.exp(-0.002 * d));
}

export function clampZoom(zoom: number): number {
  return Math.min(6, Math.max(1, Math.round(zoom * 100) / 100));
}

/** The scroll position that keeps the point under `anchor` in place across a zoom change. */
export function zoomScroll(scroll: number, anchor: number, width: number, oldEffectiveZoom: number, newEffectiveZoom: number): number {
  if (width <= 0) return 0;
  const next = ((scroll + anchor) / (width * oldEffectiveZoom)) * (width * newEffectiveZoom) - anchor;
  return Math.min(Math.max(0, width * newEffectiveZoom - width), Math.max(0, next));
}

/**
 * Edge auto-scroll speed in px/s (negative: to the left) for a pointer `x` px from the
 * viewport's left edge during a drag; 0 outside the zones or when the dragged value is
 * already at its limit in that direction.
 */
export function edgeScrollSpeed(x: number, width: number, mode: TimelineEdge, start: number, duration: number, sourceMs: number): number {
  if (!(width > 0) || !Number.isFinite(x)) return 0;
  const zone = Math.min(32, width / 4);
  const latest = latestStartMs(sourceMs);
  if (x < zone) {
    const blocked =
      mode === "move" ? start <= 0 : mode === "trailing" ? duration <= minDurationMs : start <= 0 || duration >= maxDurationMs;
    return blocked ? 0 : -500 * Math.min(1, (zone - x) / zone);
  }
  if (x > width - zone) {
    const blocked =
      mode === "move" ? start >= latest : mode === "trailing" ? duration >= maxDurationMs : duration <= minDurationMs || start >= latest;
    return blocked ? 0 : 500 * Math.min(1, (x - width + zone) / zone);
  }
  return 0;
}
