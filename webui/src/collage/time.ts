// The editor's time constants and clamps, shared by the library, the stage, the timeline, the
// key-frame control and the render project. Page times are integer milliseconds on a 100 ms grid.

export const defaultDurationMs = 3000;
/** Shortest output duration, and the shortest usable segment of a slot clip. */
export const minDurationMs = 1000;
export const maxDurationMs = 15000;
/** Shortest plain video the import and the export readiness accept. */
export const minVideoDurationMs = 2500;
/** The key frame a freshly placed clip asks for. */
export const defaultCoverTimeMs = 1500;

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

/** An output duration on the 100 ms grid within 1–15 s; anything not a number gives 3 s. */
export function clampDuration(ms: number): number {
  if (!Number.isFinite(ms)) return defaultDurationMs;
  return clamp(Math.round(ms / 100) * 100, minDurationMs, maxDurationMs);
}

/**
 * The latest key frame a slot clip may have: at least 100 ms before the end of the output and
 * 34 ms before the end of its source, on the 100 ms grid.
 */
export function coverLimitMs(durationMs: number, startTimeMs: number, outputDurationMs: number): number {
  return Math.floor(Math.max(0, Math.min(outputDurationMs - 100, durationMs - startTimeMs - 34)) / 100) * 100;
}

export function clampCoverTime(coverMs: number, durationMs: number, startTimeMs: number, outputDurationMs: number): number {
  return clamp(Math.round(coverMs / 100) * 100, 0, coverLimitMs(durationMs, startTimeMs, outputDurationMs));
}

/** The part of the output that the clip's own frames cover. */
export function usableSegmentMs(durationMs: number, startTimeMs = 0, outputDurationMs = defaultDurationMs): number {
  return Math.min(outputDurationMs, Math.max(0, durationMs - startTimeMs));
}

/** How long the clip's last frame is held at the end of the output. */
export function tailFillMs(durationMs: number, startTimeMs = 0, outputDurationMs = defaultDurationMs): number {
  return Math.max(0, outputDurationMs - usableSegmentMs(durationMs, startTimeMs, outputDurationMs));
}

/** Minutes, a colon and seconds with one decimal, two digits before the point: 0:02.5, 1:05.0. */
export function formatClock(ms: number): string {
  const tenths = Math.round(Math.max(0, Number.isFinite(ms) ? ms : 0) / 100);
  const minutes = Math.floor(tenths / 600);
  const seconds = ((tenths % 600) / 10).toFixed(1).padStart(4, "0");
  return `${minutes}:${seconds}`;
}

/** A clip's length on the key-frame bar: seconds with one decimal and "s" at every length ("65.0s"). */
export function clipLength(ms: number): string {
  const tenths = Math.round(Math.max(0, Number.isFinite(ms) ? ms : 0) / 100);
  return `${(tenths / 10).toFixed(1)}s`;
}

/** File names the library takes as videos and as pictures (any case). */
export const videoFilePattern = /\.(mov|mp4|m4v)$/i;
export const imageFilePattern = /\.(heic|heif|jpg|jpeg|png|webp)$/i;
